# quiral_gtest(<name> SOURCES ... [LIBS ...] [PROPERTIES ...] [TIMEOUT s] [PREFIX p])
# One GoogleTest program; each test case becomes its own CTest entry and runs
# in its own process (and, as root, its own private network namespace, so the
# fixed loopback ports never collide between tests run in parallel). PREFIX
# goes before each case's name, for a program built twice from one source.
include(GoogleTest)

function(quiral_gtest name)
  if(NOT QUIRAL_TESTS OR NOT GTest_FOUND)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quiral_testsupport GTest::gmock)
  if(WIN32)
    # Under Wine every process start is slow: one CTest entry per program,
    # all its cases in one run (the emulator gives it a private network).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 ${T_PROPERTIES})
    return()
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()
