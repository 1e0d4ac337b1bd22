// Libraries through LoadLibraryExW, the system's own system folder.
#include "os/modulo.hpp"
#include "win32.hpp"

namespace os {

struct Modulo {
  HMODULE alca;
};

namespace {

// Accepts "C:\x" and "\\server\x", with either slash. "C:x" and "\x" are refused because they
// depend on the current folder or drive.
bool caminhoCompleto(const std::wstring& p) {
  if (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) return true;
  return p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
}

}  // namespace

Modulo* carregarModulo(const std::string& caminho, int* erro) {
  std::wstring p = win32::utf16(caminho);
  // LOAD_WITH_ALTERED_SEARCH_PATH is defined only for full paths, so others stop here.
  if (!caminhoCompleto(p)) {
    if (erro) *erro = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Its own folder first for what it imports, as a full path asks; the
  // system finds that folder only in a path of backslashes.
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  HMODULE h = ::LoadLibraryExW(p.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!h) {
    if (erro) *erro = static_cast<int>(::GetLastError());
    return nullptr;
  }
  return new Modulo{h};
}

void* procurarFuncao(Modulo* m, const char* nome) {
  if (!m || !nome) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(m->alca, nome));
}

// As the Modulo is deleted whatever FreeLibrary returns, m is finished after this call.
bool liberarModulo(Modulo* m) {
  if (!m) return false;
  bool ok = ::FreeLibrary(m->alca) != 0;
  delete m;
  return ok;
}

std::string pastaSistema(int* erro) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  // On success n leaves out the terminator, so it is at most MAX_PATH; when the buffer is too
  // small, n is the size needed, terminator included.
  if (n == 0 || n > MAX_PATH) {
    if (erro) *erro = static_cast<int>(n == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    return "";
  }
  return win32::utf8(std::wstring_view(buf, n));
}

std::string caminhoDoModuloDe(const void* endereco) {
  HMODULE h = nullptr;
  // The address stands in for a module name, and the unchanged count means no FreeLibrary is owed
  // for h.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(endereco), &h))
    return "";
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(h, buf, 32768);
  // A path that was cut short returns the full buffer size, so 32768 is a failure.
  if (n == 0 || n >= 32768) return "";
  return win32::utf8(std::wstring_view(buf, n));
}

bool arquivoExiste(const std::string& caminho) {
  DWORD a = ::GetFileAttributesW(win32::utf16(caminho).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

char separadorLista() { return ';'; }

int erroFormatoModulo() { return ERROR_BAD_EXE_FORMAT; }

}  // namespace os
