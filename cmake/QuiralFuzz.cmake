# Fuzz targets, in two forms.
#
# With -DQUIRAL_FUZZ=ON (clang only) the whole build is instrumented for
# libFuzzer's coverage (-fsanitize=fuzzer-no-link) and runs under
# AddressSanitizer + UndefinedBehaviorSanitizer, so every library a fuzz
# target links is seen by the fuzzer, not only the entry file; each target is
# a libFuzzer program (-fsanitize=fuzzer). <build>/fuzz-targets.txt lists
# them for scripts/fuzz.sh, one line each: the name, the program and the
# corpus folders, tab-separated; the target "fuzz" builds them all.
#
# Otherwise each target is a replay program run as a test over its corpus, so
# the corpus (and every input that once crashed) stays a test in the normal
# and sanitizer builds.
#
# quiral_fuzz(<name> SOURCES <entry.cpp>... LIBS <libs>... CORPUS <folder>...)
# The first corpus folder is the target's own (where minimised crashing
# inputs go); others are shared with unit tests.

if(QUIRAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUIRAL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(QUIRAL_TSAN)
    message(FATAL_ERROR "QUIRAL_FUZZ and QUIRAL_TSAN cannot be combined")
  endif()
  if(NOT QUIRAL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzz)
  set_property(GLOBAL PROPERTY QUIRAL_FUZZ_LIST "")
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quiral_fuzz_write_list)
endif()

set(QUIRAL_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_main.cpp)

function(quiral_fuzz name)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "quiral_fuzz(${name}): no CORPUS folder")
  endif()
  foreach(folder IN LISTS F_CORPUS)
    if(NOT IS_DIRECTORY ${folder})
      message(FATAL_ERROR "quiral_fuzz(${name}): corpus folder ${folder} does not exist")
    endif()
  endforeach()
  if(QUIRAL_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz ${name})
    list(JOIN F_CORPUS "\t" corpora)
    set_property(GLOBAL APPEND PROPERTY QUIRAL_FUZZ_LIST "${name}\t$<TARGET_FILE:${name}>\t${corpora}")
    if(QUIRAL_TESTS)
      # The corpus alone, no new inputs: the same check as the replay program.
      add_test(NAME ${name}_replay COMMAND ${name} -runs=0 ${F_CORPUS})
    endif()
  elseif(QUIRAL_TESTS)
    add_executable(${name}_replay ${F_SOURCES} ${QUIRAL_FUZZ_REPLAY_MAIN})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  endif()
endfunction()

function(_quiral_fuzz_write_list)
  get_property(entries GLOBAL PROPERTY QUIRAL_FUZZ_LIST)
  list(JOIN entries "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
