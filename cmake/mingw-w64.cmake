# Cross build for Windows (x86_64) with MinGW-w64, POSIX thread model (std::thread,
# std::mutex). Use: cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# (cmake/mingw-w64-i686.cmake for the 32-bit build, which includes this file).
# Programs run under Wine: ctest runs them through cmake/wine-isolado.sh
# (/usr/lib/wine/wine64 in a private network namespace when root; it hands
# 32-bit programs to 32-bit Wine in the same prefix).
if(NOT QUIRAL_MINGW_ARCH)
  set(QUIRAL_MINGW_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
if(QUIRAL_MINGW_ARCH STREQUAL "i686")
  set(CMAKE_SYSTEM_PROCESSOR x86)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()

set(QUIRAL_MINGW ${QUIRAL_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${QUIRAL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUIRAL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUIRAL_MINGW}-windres)

# The sync stack's libraries, cross-built from Debian's sources by
# scripts/setup-windows.sh into its cache; it names their prefixes.
execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/setup-windows.sh --prefixes ${QUIRAL_MINGW_ARCH}
  OUTPUT_VARIABLE QUIRAL_MINGW_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quiral_deps_status)
string(REPLACE "\n" ";" QUIRAL_MINGW_DEPS "${QUIRAL_MINGW_DEPS}")
if(NOT quiral_deps_status EQUAL 0)
  message(FATAL_ERROR "scripts/setup-windows.sh --prefixes failed")
endif()
foreach(prefixo IN LISTS QUIRAL_MINGW_DEPS)
  if(NOT EXISTS ${prefixo}/.complete)
    message(FATAL_ERROR "${prefixo} is not built: run scripts/setup-windows.sh")
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH /usr/${QUIRAL_MINGW} ${QUIRAL_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs and DLLs: no libstdc++/libwinpthread DLLs to ship. Beast's
# translation units hold more sections than the default object format allows.
# 32-bit code unwinds by DWARF tables, which a static unwinder finds in its
# own module only: an exception thrown in one DLL (a raise of zo's, a body's
# main) would end the process instead of reaching its handler in another.
# There the unwinder is GCC's shared one, libgcc_s_dw2-1.dll (with the
# libwinpthread-1.dll it needs), which the 32-bit programs ship beside them.
if(QUIRAL_MINGW_ARCH STREQUAL "i686")
  set(QUIRAL_MINGW_STATIC -static-libstdc++ -shared-libgcc)
else()
  set(QUIRAL_MINGW_STATIC -static)
endif()
list(JOIN QUIRAL_MINGW_STATIC " " quiral_static)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${quiral_static}")
# A DLL of ours exports its own symbols only, none of the static libraries
# in it (the C++ run time, ICU...), which the programs hold themselves.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${quiral_static} -Wl,--exclude-libs,ALL")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# ICU is linked statically: its headers must not ask for DLL imports.
string(APPEND CMAKE_CXX_FLAGS_INIT " -DU_STATIC_IMPLEMENTATION")
string(APPEND CMAKE_C_FLAGS_INIT " -DU_STATIC_IMPLEMENTATION")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-isolado.sh)

# Boost and nlohmann-json are header-only: the host's headers serve as they
# are. A folder holding links to just those two keeps the rest of the host's
# /usr/include (its C library) out of the cross build.
set(QUIRAL_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
file(MAKE_DIRECTORY ${QUIRAL_MINGW_INCLUDE})
foreach(pasta boost nlohmann)
  if(EXISTS /usr/include/${pasta} AND NOT EXISTS ${QUIRAL_MINGW_INCLUDE}/${pasta})
    file(CREATE_LINK /usr/include/${pasta} ${QUIRAL_MINGW_INCLUDE}/${pasta} SYMBOLIC)
  endif()
endforeach()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${QUIRAL_MINGW_INCLUDE} CACHE PATH "Boost headers for the cross build")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "nlohmann-json for the cross build")
# OpenSSL and libcurl are static libraries in the cache as well.
set(OPENSSL_USE_STATIC_LIBS TRUE)
