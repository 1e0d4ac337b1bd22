# Cross build for 32-bit Windows (i686) with MinGW-w64: the x86_64 toolchain
# file over the i686 compilers and the i686 libraries of the cache.
# Use: cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(QUIRAL_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
