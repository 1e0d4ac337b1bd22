/*
 * Implements the os functions for Windows: folders, environment, a TCP listener, descriptors,
 * files and facts about the process. Text arrives as UTF-8, is widened by utf16 just before a wide
 * system call and narrowed by utf8 on the way out. Failed system calls become an Erro through
 * erroSistema, which needs the error code read before any cleanup call can replace it. Open files
 * and listeners both travel as plain ints: a file is a C runtime descriptor, a listener is the
 * socket value itself, and fecharDescritor tells them apart.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <fcntl.h>

#include <mutex>
#include <vector>

#include "os/sistema.hpp"
#include "win32.hpp"

namespace os {

namespace win32 {

std::wstring utf16(std::string_view texto) {
  if (texto.empty()) return {};
  // The first call only measures. The explicit length means no terminator is counted: "é" is 2
  // bytes in and gives n = 1, so r has exactly the size the second call fills.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring r(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), r.data(), n);
  return r;
}

std::string utf8(std::wstring_view texto) {
  if (texto.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return {};
  std::string r(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, texto.data(), static_cast<int>(texto.size()), r.data(), n, nullptr, nullptr);
  return r;
}

std::string mensagemDoSistema(DWORD codigo) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text and store its address in buf, hence the
  // cast of a pointer to a pointer and the LocalFree below. IGNORE_INSERTS leaves placeholders
  // such as %1 alone, since no arguments are supplied.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, codigo, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string texto;
  if (n > 0 && buf) texto = utf8(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // System messages usually end in a full stop and a line break, which would look odd inside a
  // longer message. If nothing remains, the number stands in: code 123456 without a text gives
  // "erro 123456".
  while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\r' || texto.back() == ' ' || texto.back() == '.'))
    texto.pop_back();
  if (texto.empty()) texto = "erro " + std::to_string(codigo);
  return texto;
}

Erro erroSistema(const std::string& onde, DWORD codigo) { return Erro::novo(onde + ": " + mensagemDoSistema(codigo)); }

HANDLE handleDoDescritor(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  intptr_t h = ::_get_osfhandle(fd);
  // -1 means the descriptor is not open, -2 that a standard stream has nothing behind it. Both,
  // and 0, go on to the fallback.
  if (h != -1 && h != -2 && h != 0) return reinterpret_cast<HANDLE>(h);
  // A GUI program has no C runtime standard streams, but may still have been
  // handed standard handles.
  if (fd == 1 || fd == 2) {
    HANDLE p = ::GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (p != nullptr) return p;
  }
  return INVALID_HANDLE_VALUE;
}

bool escreverTudo(HANDLE h, std::string_view dados) {
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
  const char* p = dados.data();
  size_t resta = dados.size();
  while (resta > 0) {
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5. A partial write only moves p and resta by what was taken.
    DWORD pedaco = resta > (1u << 30) ? (1u << 30) : static_cast<DWORD>(resta);
    DWORD escritos = 0;
    if (!::WriteFile(h, p, pedaco, &escritos, nullptr)) return false;
    // A write that succeeds with no bytes would repeat forever. The error set here gives callers
    // something to read from GetLastError.
    if (escritos == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    p += escritos;
    resta -= escritos;
  }
  return true;
}

}  // namespace win32

using win32::utf16;
using win32::utf8;

// Recognised by identity, not by text, so escutarTCP wraps this very object to add the address.
const Erro ErrEnderecoEmUso = Erro::novo("endereço já em uso");

std::pair<std::string, Erro> pastaCacheUsuario() {
  wchar_t* p = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &p);
  if (FAILED(hr) || !p) {
    if (p) ::CoTaskMemFree(p);
    return {"", win32::erroSistema("SHGetKnownFolderPath", static_cast<DWORD>(hr))};
  }
  // p belongs to the shell's task allocator, so the text is copied out before CoTaskMemFree.
  std::string r = utf8(p);
  ::CoTaskMemFree(p);
  return {r, {}};
}

std::pair<std::string, Erro> pastaDoExecutavel() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {"", win32::erroSistema("GetModuleFileNameW", ::GetLastError())};
    // A result equal to the buffer size means the path was cut, so only a smaller one is complete.
    // Otherwise the buffer doubles from 260 until it reaches 66560, where the loop gives up.
    if (n < buf.size()) {
      std::wstring caminho(buf.data(), n);
      auto barra = caminho.find_last_of(L"\\/");
      if (barra == std::wstring::npos) return {".", {}};
      // Keep the separator after a drive ("C:\").
      if (barra == 2 && caminho[1] == L':') return {utf8(caminho.substr(0, 3)), {}};
      return {utf8(caminho.substr(0, barra)), {}};
    }
    if (buf.size() >= 65536) return {"", Erro::novo("GetModuleFileNameW: caminho longo demais")};
    buf.resize(buf.size() * 2);
  }
}

// An unset variable, an empty one and a failed read all come back as an empty string.
std::string variavel(const std::string& nome) {
  std::wstring n = utf16(nome);
  std::vector<wchar_t> buf(256);
  for (;;) {
    DWORD r = ::GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (r == 0) return {};
    // On success r leaves out the terminator; when the buffer is too small it is the size needed,
    // terminator included. A value of 300 units first gives 301, then 300. The loop copes with a
    // value that grows between two calls.
    if (r < buf.size()) return utf8(std::wstring_view(buf.data(), r));
    buf.resize(r);
  }
}

// "C:\" and "x" give "C:\x", "C:\a" and "x" give "C:\a\x". b is appended as it stands, even when
// it is itself an absolute path.
std::string juntar(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '\\' || a.back() == '/') return a + b;
  return a + "\\" + b;
}

namespace {

// Winsock is started once, on first use, and left running for the process.
DWORD iniciarWinsock() {
  // A local static is initialised once even when threads race here. A failed start is remembered
  // too, so later calls return the same code.
  static const DWORD resultado = [] {
    WSADATA d;
    return static_cast<DWORD>(::WSAStartup(MAKEWORD(2, 2), &d));
  }();
  return resultado;
}

}  // namespace

std::pair<int, Erro> escutarTCP(const std::string& host, uint16_t porta) {
  std::string onde = "listen tcp " + host + ":" + std::to_string(porta);
  if (DWORD e = iniciarWinsock()) return {-1, win32::erroSistema(onde, e)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  // Only a dotted IPv4 address passes; "localhost" is refused, as no name lookup is done.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return {-1, Erro::novo(onde + ": endereço inválido")};
  }
  // A child that inherited the socket would keep the port busy after this process closes it. The
  // no-inherit flag covers the moment before SetHandleInformation runs.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Older systems lack the no-inherit flag.
    s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  if (s == INVALID_SOCKET) return {-1, win32::erroSistema(onde, static_cast<DWORD>(::WSAGetLastError()))};
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Nobody else may bind this address while we hold it, not even with
  // SO_REUSEADDR: the bind is the single-instance lock.
  BOOL um = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&um), sizeof um) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return {-1, win32::erroSistema(onde, static_cast<DWORD>(e))};
  }
  // The code comes in as an argument, so it is read before closesocket can change it.
  auto falhar = [&](int e) -> std::pair<int, Erro> {
    ::closesocket(s);
    if (e == WSAEADDRINUSE) return {-1, Erro::embrulhar(onde + ": ", ErrEnderecoEmUso)};
    return {-1, win32::erroSistema(onde, static_cast<DWORD>(e))};
  };
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return falhar(::WSAGetLastError());
  if (::listen(s, SOMAXCONN) != 0) return falhar(::WSAGetLastError());
  // Socket handles are kernel handles, which always fit in 32 bits.
  return {static_cast<int>(s), {}};
}

// Tells which port the system picked after listening on port 0. Gives -1 for anything but an IPv4
// socket.
int portaLocal(int fd) {
  if (fd < 0) return -1;
  sockaddr_in a{};
  int n = sizeof a;
  SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(fd));
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

void fecharDescritor(int fd) {
  if (fd < 0) return;
  // Listeners are sockets; anything else is a C runtime descriptor.
  SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(fd));
  int tipo = 0;
  int n = sizeof tipo;
  // Only the success of the query matters; the type it returns is not used.
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&tipo), &n) == 0) {
    ::closesocket(s);
    return;
  }
  ::_close(fd);
}

// Goes straight to the handle, past the C runtime's text mode, so "\n" is not turned into "\r\n".
Erro escreverTudo(int fd, std::string_view dados) {
  HANDLE h = win32::handleDoDescritor(fd);
  if (h == INVALID_HANDLE_VALUE) return Erro::novo("write: descritor inválido");
  if (!win32::escreverTudo(h, dados)) return win32::erroSistema("write", ::GetLastError());
  return {};
}

int idProcesso() { return static_cast<int>(::GetCurrentProcessId()); }

// Reports elevation, not group membership: an administrator's unelevated process gets false, and
// so does a failed query.
bool ehAdministrador() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevacao{};
  DWORD n = 0;
  bool r = ::GetTokenInformation(token, TokenElevation, &elevacao, sizeof elevacao, &n) && elevacao.TokenIsElevated;
  ::CloseHandle(token);
  return r;
}

std::pair<int, Erro> abrirParaAcrescentar(const std::string& caminho, unsigned) {
  // Append-only access: every write goes to the end of the file, also the
  // writes of children that are handed this handle, so lines never overwrite
  // each other.
  HANDLE h = ::CreateFileW(utf16(caminho).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {-1, win32::erroSistema("open " + caminho, ::GetLastError())};
  // On success fd owns h, and closing fd closes both. Only when no descriptor is given must h be
  // closed by hand.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return {-1, Erro::novo("open " + caminho + ": sem descritores livres")};
  }
  return {fd, {}};
}

// CREATE_ALWAYS empties an existing file before the first byte is written, so a failure midway
// leaves partial content. Other processes may read the file meanwhile, but not write it.
Erro escreverArquivo(const std::string& caminho, std::string_view bytes, unsigned, bool duravel) {
  HANDLE h = ::CreateFileW(utf16(caminho).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::erroSistema("open " + caminho, ::GetLastError());
  if (!win32::escreverTudo(h, bytes)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return win32::erroSistema("write " + caminho, e);
  }
  // Without the flush, success means only that the system accepted the bytes, not that they
  // reached the disk.
  if (duravel && !::FlushFileBuffers(h)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return win32::erroSistema("fsync " + caminho, e);
  }
  if (!::CloseHandle(h)) return win32::erroSistema("close " + caminho, ::GetLastError());
  return {};
}

namespace {

bool ehSeparador(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of a path that names a drive or share and cannot be
// made: "C:\", "\\server\share\", "\\?\C:\", "\".
size_t tamanhoDaRaiz(const std::wstring& p) {
  auto depoisDoCompartilhamento = [&](size_t i) {
    for (int partes = 0; partes < 2 && i < p.size(); ++partes) {
      while (i < p.size() && !ehSeparador(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  };
  size_t i = 0;
  // These prefixes must be tested first: they also start with two separators, and "?" would be
  // taken for a server name.
  if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) {
    i = 4;
    if (p.compare(i, 4, L"UNC\\") == 0) return depoisDoCompartilhamento(i + 4);
  } else if (p.size() >= 2 && ehSeparador(p[0]) && ehSeparador(p[1])) {
    return depoisDoCompartilhamento(2);
  }
  if (p.size() >= i + 2 && p[i + 1] == L':') i += 2;
  if (i < p.size() && ehSeparador(p[i])) ++i;
  return i;
}

bool ehPasta(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Makes each missing level from the root down: "C:\a\b" tries "C:\a", then "C:\a\b".
Erro criarPastas(const std::string& caminho, unsigned) {
  if (caminho.empty()) return {};
  std::wstring p = utf16(caminho);
  size_t i = tamanhoDaRaiz(p);
  while (i <= p.size()) {
    size_t fim = i;
    while (fim < p.size() && !ehSeparador(p[fim])) ++fim;
    // Doubled or trailing separators give an empty name, which is skipped.
    if (fim > i) {
      std::wstring parcial = p.substr(0, fim);
      if (!ehPasta(parcial) && !::CreateDirectoryW(parcial.c_str(), nullptr)) {
        DWORD e = ::GetLastError();
        // Another process may create the folder between the check and the call. That is fine as
        // long as a folder, not a file, is there now.
        if (e != ERROR_ALREADY_EXISTS || !ehPasta(parcial)) return win32::erroSistema("mkdir " + utf8(parcial), e);
      }
    }
    i = fim + 1;
  }
  // Also catches a path that is all root, such as a drive that does not exist, for which the loop
  // creates nothing.
  if (!ehPasta(p)) return Erro::novo("mkdir " + caminho + ": não é uma pasta");
  return {};
}

}  // namespace os
