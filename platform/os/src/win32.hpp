#pragma once
// Shared by the Win32 backend only: UTF-8 inside, UTF-16 at every Windows
// call, and Windows error codes turned into text.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "os/erro.hpp"

namespace os::win32 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring utf16(std::string_view texto);
// A lone surrogate becomes U+FFFD.
std::string utf8(std::wstring_view texto);

// The system's text for a Win32 or Winsock error code, without the final
// line break.
std::string mensagemDoSistema(DWORD codigo);
// onde + ": " + the system's text for codigo.
Erro erroSistema(const std::string& onde, DWORD codigo);

// The handle behind a C runtime descriptor (1 and 2 fall back to the
// process's standard handles); INVALID_HANDLE_VALUE when there is none.
HANDLE handleDoDescritor(int fd);

// Writes all of dados to h.
bool escreverTudo(HANDLE h, std::string_view dados);

}  // namespace os::win32
