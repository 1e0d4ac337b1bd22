// Starting from a command line: CreateProcessW, its handles closed at once.
#include "win32.hpp"

#include <shellapi.h>

#include "os/linha_comando.hpp"

namespace os {

std::vector<std::string> dividirLinhaDeComando(const std::u16string& linha) {
  std::vector<std::string> out;
  // CommandLineToArgvW answers an empty string with the current program's own path, which would
  // make us start ourselves.
  if (linha.empty()) return out;
  std::wstring w(linha.begin(), linha.end());
  int n = 0;
  LPWSTR* v = ::CommandLineToArgvW(w.c_str(), &n);
  if (!v) return out;
  for (int i = 0; i < n; ++i) out.push_back(win32::utf8(v[i]));
  ::LocalFree(v);
  return out;
}

bool iniciarLinhaDeComando(const std::u16string& linha, int* erro, int* pidSaida) {
  std::vector<std::string> pecas = dividirLinhaDeComando(linha);
  if (pecas.empty() || pecas[0].empty()) {
    if (erro) *erro = ERROR_FILE_NOT_FOUND;
    return false;
  }
  // Naming the program separately keeps CreateProcessW from guessing where an unquoted path with
  // spaces ends. The child still gets the original line and splits it itself.
  std::wstring aplicacao = win32::utf16(pecas[0]);
  // A writable copy, because CreateProcessW may modify this buffer.
  std::wstring comando(linha.begin(), linha.end());
  comando.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // None of our handles; the child runs on its own.
  if (!::CreateProcessW(aplicacao.c_str(), comando.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
    if (erro) *erro = static_cast<int>(::GetLastError());
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // With the handles closed, the system may reuse this id once the child has ended.
  if (pidSaida) *pidSaida = static_cast<int>(pi.dwProcessId);
  return true;
}

}  // namespace os
