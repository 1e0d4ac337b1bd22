#pragma once
// A program body exports its entry for the loader:
//   ZV_PROGRAM_BODY_MAIN(argc, argv) { ... return code; }
// The loader hands it the process's own argument count and narrow argument
// vector, unchanged, and exits with what it returns.
#ifdef _WIN32
#define ZV_BODY_EXPORT extern "C" __declspec(dllexport)
#else
#define ZV_BODY_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#define ZV_PROGRAM_BODY_MAIN(argc, argv) ZV_BODY_EXPORT int main(int argc, char** argv)
