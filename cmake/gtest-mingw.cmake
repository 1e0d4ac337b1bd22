# GoogleTest for the Windows cross build, compiled from Debian's sources
# (package googletest) with the cross compiler; the same targets as
# find_package(GTest) gives on Linux.
set(QUIRAL_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${QUIRAL_GTEST_SRC}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QUIRAL_GTEST_SRC} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${QUIRAL_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(alvo gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${alvo})
    add_library(GTest::${alvo} ALIAS ${alvo})
  endif()
endforeach()
set(GTest_FOUND TRUE)
