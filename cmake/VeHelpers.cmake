# Common compile settings for every target of the engine.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

add_library(ve_options INTERFACE)
target_compile_options(ve_options INTERFACE -Wall -Wextra)
if(VE_WERROR)
  target_compile_options(ve_options INTERFACE -Werror)
endif()
if(VE_SANITIZE)
  string(REPLACE ";" "," _ve_san "${VE_SANITIZE}")
  target_compile_options(ve_options INTERFACE -fsanitize=${_ve_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ve_options INTERFACE -fsanitize=${_ve_san})
endif()
target_link_libraries(ve_options INTERFACE Threads::Threads)

# The stand-ins an engine shares with its client: the client makes the
# surfaces, and the window stand-in keeps one registry of buffer handles for
# the process. Tests link their static archives; a target whose property
# VE_SHARED_WINDOW is set (the shipped engine library) takes them from the
# shared window library instead, wherever they are linked beneath it.
set(VE_CLIENT_SHARED_STANDINS ve_window ve_android)
function(ve_link_items out)
  set(items)
  foreach(lib IN LISTS ARGN)
    if(lib IN_LIST VE_CLIENT_SHARED_STANDINS)
      list(APPEND items "$<IF:$<BOOL:$<TARGET_PROPERTY:VE_SHARED_WINDOW>>,norvelve_window,${lib}>")
    else()
      list(APPEND items ${lib})
    endif()
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# The shipped libraries (the engine and its window library) lie side by side
# in the build tree as they do when installed.
set(VE_SHIPPED_LIBRARY_DIR ${CMAKE_BINARY_DIR}/lib)

# ve_library(name SOURCES ... [PUBLIC_INCLUDE dir...] [LIBS ...]): a static
# archive of the engine. Its symbols are hidden unless a declaration says
# otherwise, so that the shipped library exports only its client functions.
function(ve_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_INCLUDE;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  ve_link_items(_libs ${A_LIBS})
  ve_link_items(_private_libs ${A_PRIVATE_LIBS})
  target_link_libraries(${name} PUBLIC ve_options ${_libs} PRIVATE ${_private_libs})
endfunction()

# ve_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [PROCESSORS n]):
# one GoogleTest binary, its cases registered one by one so that ctest can run
# them side by side; PROCESSORS tells ctest -j how many cores each case keeps
# busy (a whole call runs two engines in real time).
function(ve_test name)
  cmake_parse_arguments(A "" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ve_options ${A_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  # An empty LABELS value would vanish from the list and take the next word.
  set(_props TIMEOUT ${A_TIMEOUT} PROCESSORS ${A_PROCESSORS})
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
endfunction()
