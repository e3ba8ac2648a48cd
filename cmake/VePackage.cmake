# The shipped package under the install prefix: the engine library and the
# window library with their headers (Adapter/, platform/window/), the AI
# scaling library beside them, a pkg-config file for each and the CMake
# package NorvelVE with its imported targets NorvelVE::norvelve and
# NorvelVE::window.
if(NOT TARGET norvelve)
  return()
endif()
include(CMakePackageConfigHelpers)

set(_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/NorvelVE)
set(_package_out ${CMAKE_BINARY_DIR}/package)
install(EXPORT NorvelVETargets NAMESPACE NorvelVE:: DESTINATION ${_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/NorvelVEConfig.cmake.in
                              ${_package_out}/NorvelVEConfig.cmake INSTALL_DESTINATION ${_package_dir})
write_basic_package_version_file(${_package_out}/NorvelVEConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_package_out}/NorvelVEConfig.cmake ${_package_out}/NorvelVEConfigVersion.cmake
        DESTINATION ${_package_dir})

# The pkg-config files find the prefix from their own place, so that an
# install under another prefix (cmake --install --prefix, DESTDIR) works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "the package wants CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH VE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc norvelve norvelve-window)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${_package_out}/${pc}.pc @ONLY)
  install(FILES ${_package_out}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
