// A shared library that is not a program body: it exports no main.
#ifdef _WIN32
extern "C" __declspec(dllexport) int notMain() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int notMain() { return 0; }
#endif
