// Named mutexes: the system's own.
#include <string>

#include "os/mutex_nomeado.hpp"
#include "win32.hpp"

namespace os {

namespace {
std::wstring largo(std::u16string_view nome) { return std::wstring(nome.begin(), nome.end()); }
// The MutexNomeado pointer is the HANDLE itself, not an object, and must not be dereferenced.
HANDLE h(MutexNomeado* m) { return reinterpret_cast<HANDLE>(m); }
}  // namespace

std::string pastaMutexes() { return std::string(); }

MutexNomeado* criarMutex(std::u16string_view nome, bool* jaExistia) {
  if (jaExistia) *jaExistia = false;
  if (nome.empty()) return nullptr;
  std::wstring n = largo(nome);
  // TRUE asks for ownership at creation, but the system ignores it for an existing mutex: when
  // jaExistia comes back true, the caller still has to wait.
  HANDLE m = ::CreateMutexW(nullptr, TRUE, n.c_str());
  // Read at once, since ERROR_ALREADY_EXISTS accompanies a successful call and a later one could
  // overwrite it.
  DWORD erro = ::GetLastError();
  if (!m) return nullptr;
  if (jaExistia) *jaExistia = erro == ERROR_ALREADY_EXISTS;
  return reinterpret_cast<MutexNomeado*>(m);
}

MutexNomeado* abrirMutex(std::u16string_view nome) {
  if (nome.empty()) return nullptr;
  std::wstring n = largo(nome);
  return reinterpret_cast<MutexNomeado*>(::OpenMutexW(READ_CONTROL, FALSE, n.c_str()));
}

Espera esperarMutex(MutexNomeado* m, std::optional<Duracao> limite) {
  if (!m) return Espera::Falhou;
  DWORD ms = INFINITE;
  if (limite) {
    auto n = std::chrono::duration_cast<std::chrono::milliseconds>(*limite).count();
    // Negative limits only poll. Huge ones stop at INFINITE - 1, because INFINITE itself means no
    // limit; 1500 microseconds become 1 ms.
    ms = n < 0 ? 0 : n >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(n);
  }
  switch (::WaitForSingleObject(h(m), ms)) {
    case WAIT_OBJECT_0: return Espera::Adquirido;
    // The caller owns the mutex here too, and must release it.
    case WAIT_ABANDONED: return Espera::Abandonado;
    case WAIT_TIMEOUT: return Espera::Esgotado;
    default: return Espera::Falhou;
  }
}

// Fails on a thread that is not the owner; each successful wait needs its own release.
bool liberarMutex(MutexNomeado* m) { return m && ::ReleaseMutex(h(m)); }

bool fecharMutex(MutexNomeado* m) { return m && ::CloseHandle(h(m)); }

}  // namespace os
