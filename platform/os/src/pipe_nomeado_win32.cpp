// Named pipes of the system in message mode: each write one message, each
// read one whole message. Only this user's processes are served or used: the
// pipe's access list names the user alone, and each end checks the process
// at the other end (its token's user).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "os/pipe_nomeado.hpp"
#include "win32.hpp"

#include <sddl.h>

namespace os {

struct PipeNomeado {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring nome;  // the listening end's pipe, for its next instance
};

namespace {

constexpr std::string_view kPrefixo = "\\\\.\\pipe\\";
// Room for the largest message, so a writer need not wait for the reader.
constexpr DWORD kBuffer = static_cast<DWORD>(kMaiorMensagemPipe + 64 * 1024);
// How long a client waits for a free instance of a busy pipe.
constexpr auto kEsperaOcupado = std::chrono::seconds(10);

int falhar(int* erro, int e) {
  if (erro) *erro = e;
  return -1;
}

int errnoDe(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// The user of a process's token, as bytes of its SID; empty when it cannot
// be read.
std::vector<std::uint8_t> usuarioDe(HANDLE processo) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(processo, TOKEN_QUERY, &token)) return {};
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<std::uint8_t> buf(n ? n : 1);
  std::vector<std::uint8_t> sid;
  if (::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    if (::IsValidSid(s)) {
      auto* b = static_cast<std::uint8_t*>(s);
      sid.assign(b, b + ::GetLengthSid(s));
    }
  }
  ::CloseHandle(token);
  return sid;
}

bool mesmoUsuario(ULONG pid) {
  static const std::vector<std::uint8_t> nos = usuarioDe(::GetCurrentProcess());
  if (nos.empty() || pid == 0) return false;
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return false;
  bool igual = usuarioDe(p) == nos;
  ::CloseHandle(p);
  return igual;
}

// An access list that lets this user in (and the system), nobody else.
struct SoDoUsuario {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
  SoDoUsuario() {
    std::vector<std::uint8_t> sid = usuarioDe(::GetCurrentProcess());
    LPWSTR texto = nullptr;
    if (!sid.empty() && ::ConvertSidToStringSidW(sid.data(), &texto)) {
      const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(texto) + L")(A;;GA;;;SY)";
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
      ::LocalFree(texto);
    }
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd;
    sa.bInheritHandle = FALSE;
  }
  ~SoDoUsuario() {
    if (sd) ::LocalFree(sd);
  }
  SECURITY_ATTRIBUTES* atributos() { return sd ? &sa : nullptr; }
};

HANDLE novaInstancia(const std::wstring& nome, bool primeira) {
  SoDoUsuario seguranca;
  // The first instance must be ours: a pipe of that name served by another
  // process is refused, never joined.
  DWORD modo = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (primeira ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD tipo = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return ::CreateNamedPipeW(nome.c_str(), modo, tipo, PIPE_UNLIMITED_INSTANCES, kBuffer, kBuffer, 0,
                            seguranca.atributos());
}

// One overlapped transfer, waited for. Answers the Windows error (0 when it
// went through) and the bytes moved.
struct Evento {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Evento() {
    if (h) ::CloseHandle(h);
  }
};

DWORD esperarResultado(HANDLE h, BOOL ok, OVERLAPPED& ov, DWORD& n) {
  if (ok) return ::GetOverlappedResult(h, &ov, &n, FALSE) ? 0 : ::GetLastError();
  DWORD e = ::GetLastError();
  if (e != ERROR_IO_PENDING) return e;
  return ::GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : ::GetLastError();
}

DWORD ler(HANDLE h, void* dados, DWORD tamanho, DWORD& n) {
  Evento ev;
  if (!ev.h) return ::GetLastError();
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  n = 0;
  return esperarResultado(h, ::ReadFile(h, dados, tamanho, nullptr, &ov), ov, n);
}

DWORD escrever(HANDLE h, const void* dados, DWORD tamanho, DWORD& n) {
  Evento ev;
  if (!ev.h) return ::GetLastError();
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  n = 0;
  return esperarResultado(h, ::WriteFile(h, dados, tamanho, nullptr, &ov), ov, n);
}

bool fechado(DWORD e) { return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA; }

}  // namespace

std::string pastaPipes() { return "\\\\.\\pipe"; }

std::string caminhoDoPipe(std::string_view nome, int* erro) {
  // The parent names the pipe: it must stay one name below the pipe root.
  if (nome.substr(0, kPrefixo.size()) == kPrefixo) nome.remove_prefix(kPrefixo.size());
  if (nome.empty() || nome == "." || nome == ".." || nome.find_first_of(std::string_view("/\\\0", 3)) != nome.npos ||
      nome.size() > 80) {
    falhar(erro, EINVAL);
    return "";
  }
  return std::string(kPrefixo) + std::string(nome);
}

PipeNomeado* criarPipe(std::string_view nome, int* erro) {
  std::string caminho = caminhoDoPipe(nome, erro);
  if (caminho.empty()) return nullptr;
  std::wstring w = win32::utf16(caminho);
  HANDLE h = novaInstancia(w, true);
  if (h == INVALID_HANDLE_VALUE) return falhar(erro, errnoDe(::GetLastError())), nullptr;
  return new PipeNomeado{h, w};
}

PipeNomeado* aceitarPipe(PipeNomeado* escuta, int* erro) {
  if (!escuta || escuta->nome.empty()) return falhar(erro, EBADF), nullptr;
  for (;;) {
    if (escuta->h == INVALID_HANDLE_VALUE) {
      escuta->h = novaInstancia(escuta->nome, false);
      if (escuta->h == INVALID_HANDLE_VALUE) return falhar(erro, errnoDe(::GetLastError())), nullptr;
    }
    Evento ev;
    if (!ev.h) return falhar(erro, ENOMEM), nullptr;
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    DWORD e = 0;
    if (!::ConnectNamedPipe(escuta->h, &ov)) {
      e = ::GetLastError();
      DWORD n = 0;
      if (e == ERROR_IO_PENDING) e = ::GetOverlappedResult(escuta->h, &ov, &n, TRUE) ? 0 : ::GetLastError();
      else if (e == ERROR_PIPE_CONNECTED) e = 0;
    }
    if (e == ERROR_NO_DATA) {
      // The client came and went before we looked: wait for the next.
      ::DisconnectNamedPipe(escuta->h);
      continue;
    }
    if (e != 0) return falhar(erro, errnoDe(e)), nullptr;
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(escuta->h, &pid) || !mesmoUsuario(pid)) {
      ::DisconnectNamedPipe(escuta->h);
      continue;
    }
    // The connected instance is the answer; the next client gets a new one.
    auto* conectado = new PipeNomeado{escuta->h, {}};
    escuta->h = novaInstancia(escuta->nome, false);
    return conectado;
  }
}

PipeNomeado* abrirPipe(std::string_view nome, int* erro) {
  std::string caminho = caminhoDoPipe(nome, erro);
  if (caminho.empty()) return nullptr;
  std::wstring w = win32::utf16(caminho);
  const auto limite = std::chrono::steady_clock::now() + kEsperaOcupado;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Identification only: the server may learn who we are, not act as us.
    h = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD e = ::GetLastError();
    if (e != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= limite) return falhar(erro, errnoDe(e)), nullptr;
    if (!::WaitNamedPipeW(w.c_str(), 500)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DWORD modo = PIPE_READMODE_MESSAGE;
  ULONG pid = 0;
  if (!::SetNamedPipeHandleState(h, &modo, nullptr, nullptr)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return falhar(erro, errnoDe(e)), nullptr;
  }
  if (!::GetNamedPipeServerProcessId(h, &pid) || !mesmoUsuario(pid)) {
    ::CloseHandle(h);
    return falhar(erro, EACCES), nullptr;
  }
  return new PipeNomeado{h, {}};
}

long lerMensagem(PipeNomeado* p, void* dados, std::size_t tamanho, int* erro) {
  if (!p || p->h == INVALID_HANDLE_VALUE) return falhar(erro, EBADF);
  if (tamanho > MAXDWORD) tamanho = MAXDWORD;
  DWORD n = 0;
  DWORD e = ler(p->h, dados, static_cast<DWORD>(tamanho), n);
  if (e == 0) return static_cast<long>(n);
  if (fechado(e)) return 0;
  if (e == ERROR_MORE_DATA) {
    // The rest of the message goes with it, as a datagram too long for
    // the read does.
    std::vector<char> resto(64 * 1024);
    do {
      e = ler(p->h, resto.data(), static_cast<DWORD>(resto.size()), n);
    } while (e == ERROR_MORE_DATA);
    return falhar(erro, EMSGSIZE);
  }
  return falhar(erro, errnoDe(e));
}

long escreverMensagem(PipeNomeado* p, const void* dados, std::size_t tamanho, int* erro) {
  if (!p || p->h == INVALID_HANDLE_VALUE) return falhar(erro, EBADF);
  if (tamanho > MAXDWORD) return falhar(erro, EMSGSIZE);
  DWORD n = 0;
  DWORD e = escrever(p->h, dados, static_cast<DWORD>(tamanho), n);
  if (e != 0) return falhar(erro, errnoDe(e));
  return static_cast<long>(n);
}

int esperarMensagem(PipeNomeado* p, int milissegundos, int* erro) {
  if (!p || p->h == INVALID_HANDLE_VALUE) return falhar(erro, EBADF);
  // Pipes have no readiness wait of their own: look, then sleep a little
  // longer each time (at most 20 ms).
  const auto inicio = std::chrono::steady_clock::now();
  int pausa = 1;
  for (;;) {
    DWORD disponivel = 0;
    if (!::PeekNamedPipe(p->h, nullptr, 0, nullptr, &disponivel, nullptr)) {
      DWORD e = ::GetLastError();
      if (fechado(e)) return 1;  // the read then sees the close
      return falhar(erro, errnoDe(e));
    }
    if (disponivel > 0) return 1;
    if (milissegundos >= 0) {
      auto passado = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
      if (passado.count() >= milissegundos) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pausa));
    if (pausa < 20) pausa *= 2;
  }
}

void fecharPipe(PipeNomeado* p) {
  if (!p) return;
  if (p->h != INVALID_HANDLE_VALUE) ::CloseHandle(p->h);
  delete p;
}

}  // namespace os
