// VestraneDll: starts the sync UI host once per user and waits until it is
// ready. The launcher, the host and anyone else meet through two per-user
// named mutexes, formed by the functions below from a base name.
#pragma once

#include "zo/ZoString.hpp"

#if defined(_WIN32)
#define VESTRANE_EXPORT __declspec(dllexport)
#else
#define VESTRANE_EXPORT __attribute__((visibility("default")))
#endif

// A mutex handle; null is none.
typedef void* VestraneMutexHandle;

// What launchUIHandler answers.
enum {
    kUIHandlerReady = 0,         // the host is ready, or it was running already
    kUIHandlerTimedOut = 1,      // started, but not ready within the wait
    kUIHandlerNotStarted = 2,    // the host could not be started
};

extern "C" {

// The base names: the host holds the launched mutex while it runs and
// creates the initialized one once it is ready.
VESTRANE_EXPORT extern zo::ZoString* kUIHandlerLaunched;
VESTRANE_EXPORT extern zo::ZoString* kUIHandlerInitialized;

VESTRANE_EXPORT int launchUIHandler();

// True when the current user's mutex of that base name exists.
VESTRANE_EXPORT bool _checkExistenceOfSharedMutexWithName(zo::ZoString* baseName);

// Creates the current user's mutex of that base name, owned by the calling
// thread. False, with a null handle, when it exists already (it is never
// taken over) or cannot be made.
VESTRANE_EXPORT bool _createSharedMutexWithName(zo::ZoString* baseName, VestraneMutexHandle* handle);

// Releases the mutex and, when that succeeds, closes the handle.
VESTRANE_EXPORT bool _releaseSharedMutex(VestraneMutexHandle handle);

}  // extern "C"
