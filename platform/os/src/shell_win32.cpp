// The shell's folders, data-file loads, file searches and IsWow64Process.
#include <shlobj.h>

#include <atomic>
#include <string>

#include "os/shell.hpp"
#include "win32.hpp"

namespace os {

namespace {

using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
// Filled by procurarIsWow64Process before it hands out wow64, which takes no argument that could
// carry the system function's address.
std::atomic<IsWow64ProcessFn> g_isWow64{nullptr};

bool wow64(bool* sob) {
  IsWow64ProcessFn f = g_isWow64.load();
  BOOL r = FALSE;
  if (!f || !f(::GetCurrentProcess(), &r)) return false;
  if (sob) *sob = r != FALSE;
  return true;
}

}  // namespace

// An empty root means paths are used as they are, so caminhoNaMaquina returns its input unchanged.
std::string raizMaquina() { return std::string(); }

std::string caminhoNaMaquina(const std::string& caminhoWindows) { return caminhoWindows; }

std::pair<std::string, Erro> pastaShell(int numero) {
  if (numero != kPastaProgramas && numero != kPastaProgramasComuns)
    return {"", Erro::novo("pasta do shell desconhecida: " + std::to_string(numero))};
  wchar_t buf[MAX_PATH] = {};
  HRESULT r = ::SHGetFolderPathW(nullptr, numero, nullptr, SHGFP_TYPE_CURRENT, buf);
  // Anything but S_OK is an error, including S_FALSE, which SHGetFolderPathW gives for a folder
  // that does not exist.
  if (r != S_OK) return {"", win32::erroSistema("SHGetFolderPathW", static_cast<DWORD>(r))};
  return {win32::utf8(buf), {}};
}

ArquivoDados* carregarComoDados(const std::string& caminho) {
  std::wstring p = win32::utf16(caminho);
  // The returned pointer is the module handle under another type. It must never be dereferenced,
  // only given back to liberarDados. A failed load comes through as null.
  return reinterpret_cast<ArquivoDados*>(::LoadLibraryExW(p.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
}

bool liberarDados(ArquivoDados* a) { return a && ::FreeLibrary(reinterpret_cast<HMODULE>(a)); }

// The search handle stays open until fecharBusca, though only the first match's name is kept.
struct BuscaArquivo {
  HANDLE h;
  std::string nome;
};

BuscaArquivo* buscarArquivo(const std::string& padrao) {
  std::wstring p = win32::utf16(padrao);
  WIN32_FIND_DATAW d{};
  HANDLE h = ::FindFirstFileW(p.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return new BuscaArquivo{h, win32::utf8(d.cFileName)};
}

std::string nomeEncontrado(const BuscaArquivo* b) { return b ? b->nome : std::string(); }

bool fecharBusca(BuscaArquivo* b) {
  if (!b) return false;
  // The record is deleted whatever FindClose answers, so b must not be used again even when this
  // returns false.
  bool ok = ::FindClose(b->h);
  delete b;
  return ok;
}

FuncaoWow64 procurarIsWow64Process() {
  HMODULE k = ::GetModuleHandleW(L"kernel32");
  if (!k) return nullptr;
  auto f = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(::GetProcAddress(k, "IsWow64Process")));
  if (!f) return nullptr;
  // Stored before wow64 is returned, since wow64 answers false while this is null.
  g_isWow64.store(f);
  return &wow64;
}

void* procurarFuncaoCarregada(const std::string& biblioteca, const char* nome) {
  if (biblioteca.empty() || !nome) return nullptr;
  // GetModuleHandleW does not raise the module's reference count, so there is nothing to free, and
  // the address found is good only while something else keeps the module loaded.
  HMODULE m = ::GetModuleHandleW(win32::utf16(biblioteca + ".dll").c_str());
  if (!m) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(m, nome));
}

}  // namespace os
