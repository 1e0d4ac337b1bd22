#pragma once
// Named mutexes shared between processes of one user. A mutex exists while
// some process holds a handle to it and goes with the last handle, also when
// its holders die. Ownership belongs to a thread; a mutex whose owner went
// without releasing it is abandoned, and the next wait acquires it.
//
// Windows: the system's named mutexes. Elsewhere one file per name in a
// per-user folder (pastaMutexes): a handle is a shared lock on the file, the
// ownership a lock on a second file.
#include <optional>
#include <string>
#include <string_view>

#include "os/contexto.hpp"

namespace os {

struct MutexNomeado;  // a handle; null is no handle

// Creates the mutex owned by the calling thread. When the name exists
// already, answers a handle to the existing mutex, not owned, with
// *jaExistia true. Null when the name cannot be used.
MutexNomeado* criarMutex(std::u16string_view nome, bool* jaExistia);

// A handle to an existing mutex (opened for reading its security only, not
// inherited), or null when none of that name exists.
MutexNomeado* abrirMutex(std::u16string_view nome);

enum class Espera { Adquirido, Abandonado, Esgotado, Falhou };

// Waits until the calling thread owns the mutex (again, when it owns it
// already: each wait needs its release). No limit waits for ever.
// Abandonado also means acquired.
Espera esperarMutex(MutexNomeado* m, std::optional<Duracao> limite = std::nullopt);

// Releases one ownership of the calling thread; false when it owns none.
bool liberarMutex(MutexNomeado* m);

// Closes a handle. A mutex still owned through it is abandoned.
bool fecharMutex(MutexNomeado* m);

// The folder of the mutex files: $OS_MUTEX_DIR, else
// $XDG_RUNTIME_DIR/ostrel-mutexes, else /tmp/ostrel-mutexes-<uid>. Made
// with mode 0700 and refused when another user owns it or others can
// enter it. Empty on Windows.
std::string pastaMutexes();

}  // namespace os
