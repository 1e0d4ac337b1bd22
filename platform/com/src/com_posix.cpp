/*
 * Serves COM task memory from the C heap.
 */
#include <cstdlib>

#include "com/com.hpp"

// malloc(0) may return null, so size 0 requests one byte.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* block) { std::free(block); }
