#pragma once
// Loading libraries by full path and finding their functions, the system
// folder, and which module holds a given address. Windows: LoadLibraryW,
// GetProcAddress, GetSystemDirectoryW, GetModuleHandleExW. Elsewhere dlopen
// and dlsym; the system folder stands below the machine root (shell.hpp)
// as "Windows/System32", and a library may refuse to be loaded as a DLL's
// entry point can: by exporting OsModuloAoCarregar, whose non-zero answer
// is the load's error number.
#include <string>

namespace os {

struct Modulo;  // a loaded library; null is none

// Loads the library at a full path (nothing is searched). Loading one that
// is loaded already gives it again, counted; each load needs its release.
// Null with *erro set on failure.
Modulo* carregarModulo(const std::string& caminho, int* erro);
void* procurarFuncao(Modulo* m, const char* nome);
bool liberarModulo(Modulo* m);

// The system folder; empty with *erro set when it cannot be told.
std::string pastaSistema(int* erro);

// The full path of the loaded module holding an address (a function of
// it); empty when none does.
std::string caminhoDoModuloDe(const void* endereco);

// Whether a file (not a folder) exists at the path.
bool arquivoExiste(const std::string& caminho);

// The separator of folder lists such as PATH (";" on Windows, ":" here).
char separadorLista();

// The error number of a library file of the wrong kind (Windows: 193).
int erroFormatoModulo();

}  // namespace os
