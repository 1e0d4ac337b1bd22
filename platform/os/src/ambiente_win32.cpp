// The environment, the user and his folders, file times and the debugger
// output, on Windows.
#include "win32.hpp"

#include <bcrypt.h>
#include <lmcons.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "os/ambiente.hpp"
#include "win32.hpp"

namespace os {

std::optional<std::string> lerVariavel(const std::string& nome) {
  std::wstring n = win32::utf16(nome);
  ::SetLastError(0);
  DWORD precisa = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  // 0 can mean unset or a failure; only the last error tells them apart, which is why it is
  // cleared before the call. Only "not found" becomes none.
  if (precisa == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(precisa + 1);
  // With room, the answer is the length without the terminator; without room, it is the size
  // needed. For "abc" the first call gives 4, the buffer holds 5 and n2 is 3. A value that grew
  // between the two calls gives none.
  DWORD n2 = ::GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (n2 >= buf.size()) return std::nullopt;
  return win32::utf8(std::wstring_view(buf.data(), n2));
}

bool definirVariavel(const std::string& nome, const std::optional<std::string>& valor) {
  if (nome.empty() || nome.find('=') != std::string::npos) return false;
  std::wstring n = win32::utf16(nome);
  if (!valor) {
    // An empty value makes _wputenv_s remove the variable from the C run time's copy; the call
    // after it removes it from the process environment and decides the answer.
    _wputenv_s(n.c_str(), L"");
    return ::SetEnvironmentVariableW(n.c_str(), nullptr) != 0;
  }
  std::wstring v = win32::utf16(*valor);
  // The C run time's copy too, so getenv agrees.
  if (!v.empty()) _wputenv_s(n.c_str(), v.c_str());
  return ::SetEnvironmentVariableW(n.c_str(), v.c_str()) != 0;
}

std::string nomeUsuario(int* erro) {
  wchar_t buf[UNLEN + 1];
  DWORD n = UNLEN + 1;
  if (!::GetUserNameW(buf, &n)) {
    if (erro) *erro = static_cast<int>(::GetLastError());
    return "";
  }
  return win32::utf8(buf);
}

std::optional<std::u16string> nomeFamiliaPacote() {
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  // Looked up at run time because older Windows versions lack the function; linking to it directly
  // would keep the program from starting there.
  auto f = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetCurrentPackageFamilyName")));
  if (!f) return std::nullopt;
  UINT32 n = 0;
  // The first call only asks for the size, so "buffer too small" is the expected answer. A process
  // without package identity gets another error.
  if (f(&n, nullptr) != ERROR_INSUFFICIENT_BUFFER || n == 0) return std::nullopt;  // no package
  std::vector<wchar_t> buf(n);
  if (f(&n, buf.data()) != ERROR_SUCCESS) return std::nullopt;
  // n counts the terminator too, so the text is cut at wcslen.
  return std::u16string(buf.begin(), buf.begin() + std::wcslen(buf.data()));
}

std::optional<std::string> pastaDadosRoaming() {
  auto v = lerVariavel("APPDATA");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string caminhoExecutavel(int* erro) {
  std::vector<wchar_t> buf(32768);
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut and the answer equals the buffer size, so n reaching that size
  // is a failure too.
  if (n == 0 || n >= buf.size()) {
    if (erro) *erro = static_cast<int>(n == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    return "";
  }
  return win32::utf8(std::wstring_view(buf.data(), n));
}

char separadorPastas() { return '\\'; }

std::optional<Instante> tempoCriacao(const std::string& caminho, int* erro) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(win32::utf16(caminho).c_str(), GetFileExInfoStandard, &d)) {
    if (erro) *erro = static_cast<int>(::GetLastError());
    return std::nullopt;
  }
  // 100 ns units since 1601.
  ULARGE_INTEGER u{};
  u.LowPart = d.ftCreationTime.dwLowDateTime;
  u.HighPart = d.ftCreationTime.dwHighDateTime;
  std::int64_t desde1970 = static_cast<std::int64_t>(u.QuadPart) - 116444736000000000LL;
  // Splits into whole seconds and a rest of 100 ns units. Division rounds toward zero, so a time
  // before 1970 can leave a negative rest: -1 gives s = 0 and r = -1, corrected to s = -1 and r =
  // 9999999, that is 999999900 ns. The nanoseconds thus stay in 0 to 999999999.
  std::int64_t s = desde1970 / 10000000, r = desde1970 % 10000000;
  if (r < 0) {
    r += 10000000;
    --s;
  }
  return Instante{s, static_cast<std::int32_t>(r * 100)};
}

// localtime_s takes its arguments in the opposite order to localtime_r and answers 0 on success.
bool horaLocal(std::time_t t, std::tm* saida) { return ::localtime_s(saida, &t) == 0; }

unsigned milissegundosAgora() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return st.wMilliseconds;
}

void saidaDepurador(std::string_view texto) { ::OutputDebugStringW(win32::utf16(texto).c_str()); }

bool depuradorAnexado() { return ::IsDebuggerPresent() != 0; }

void pararNoDepurador() { ::DebugBreak(); }

bool bytesAleatorios(void* destino, std::size_t n) {
  auto* p = static_cast<unsigned char*>(destino);
  while (n > 0) {
    // The length parameter is a 32-bit ULONG, so a larger request is split into parts of at most 1
    // GiB. On false the earlier parts are already filled.
    ULONG parte = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (::BCryptGenRandom(nullptr, p, parte, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += parte;
    n -= parte;
  }
  return true;
}

// The next system call may overwrite this value, so it must be read right after the call that
// failed.
int ultimoErro() { return static_cast<int>(::GetLastError()); }

}  // namespace os
