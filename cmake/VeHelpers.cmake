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

# ve_library(name SOURCES ... [PUBLIC_INCLUDE dir...] [LIBS ...])
function(ve_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_INCLUDE;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC ve_options ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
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
