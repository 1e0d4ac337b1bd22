# quiral_gtest(<name> SOURCES ... [LIBS ...] [PROPERTIES ...] [TIMEOUT s] [PREFIX p] [THREADED]
#              [EACH_CASE_ALONE])
# One GoogleTest program; each test case becomes its own CTest entry and runs
# in its own process (and, as root, its own private network namespace, so the
# fixed loopback ports never collide between tests run in parallel). PREFIX
# goes before each case's name, for a program built twice from one source.
# THREADED marks a program whose code under test runs threads: its cases get
# the CTest label "threads" and the target "threaded_tests" builds it, so the
# ThreadSanitizer run of scripts/test.sh picks it up without a list.
# EACH_CASE_ALONE: under Wine too, each case in a process of its own (for
# cases that leave process-wide state behind), found in the sources.
include(GoogleTest)
if(QUIRAL_TESTS)
  # What the ThreadSanitizer run builds; a test added with add_test and the
  # label "threads" adds the targets it needs here itself.
  add_custom_target(threaded_tests)
endif()

function(quiral_gtest name)
  if(NOT QUIRAL_TESTS OR NOT GTest_FOUND)
    return()
  endif()
  cmake_parse_arguments(T "THREADED;EACH_CASE_ALONE" "TIMEOUT;PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quiral_testsupport GTest::gmock)
  if(T_THREADED)
    list(APPEND T_PROPERTIES LABELS threads)
    add_dependencies(threaded_tests ${name})
  endif()
  if(WIN32)
    # Under Wine every process start is slow: one CTest entry per program,
    # all its cases in one run (the emulator gives it a private network).
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/win32_env.hpp)
    # The DLLs of ours it links (zo.dll...) beside it, where Windows looks.
    quiral_copy_beside(${name} $<TARGET_FILE_DIR:${name}> $<TARGET_RUNTIME_DLLS:${name}>)
    if(T_EACH_CASE_ALONE)
      gtest_add_tests(TARGET ${name} SOURCES ${T_SOURCES} TEST_PREFIX "${name}." TEST_LIST casos)
      set_tests_properties(${casos} PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
    else()
      add_test(NAME ${name} COMMAND ${name})
      set(casos ${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 600 ${T_PROPERTIES})
    endif()
    # The zone files: beside zo.dll in its own folder, through TZDIR elsewhere.
    if(ZO_ZONEINFO)
      get_filename_component(zona_pasta ${ZO_ZONEINFO} DIRECTORY)
      if(NOT CMAKE_CURRENT_BINARY_DIR STREQUAL zona_pasta)
        set_property(TEST ${casos} APPEND PROPERTY ENVIRONMENT "TZDIR=${ZO_ZONEINFO}")
      endif()
    endif()
    return()
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()
