#pragma once
// What the Windows shell and loader offer desktop components: the program
// files folders, files loaded as data, file searches and the WOW64 question.
// Paths are UTF-8; elsewhere than on Windows a backslash in them counts as a
// folder separator, so Windows-style relative paths join the same way.
#include <string>
#include <utility>

#include "os/erro.hpp"

namespace os {

inline constexpr int kPastaProgramas = 38;        // the program files folder
inline constexpr int kPastaProgramasComuns = 43;  // its common files folder

// The path of a shell folder by its number (only the two above are known).
// Elsewhere than on Windows: "Program Files" and "Program Files/Common Files"
// below raizMaquina(), whether they exist or not.
std::pair<std::string, Erro> pastaShell(int numero);

// Where the machine's folders stand elsewhere than on Windows:
// $OS_MACHINE_ROOT, else /opt/ostrel/machine. Empty on Windows.
std::string raizMaquina();

// A path in Windows form as this system takes it: unchanged on Windows;
// elsewhere backslashes become slashes and a drive ("C:\...") stands for
// raizMaquina().
std::string caminhoNaMaquina(const std::string& caminhoWindows);

// A file mapped for reading its bytes, no code run (a library loaded as a
// data file). As the system's loader does, ".dll" is added to a last path
// piece without an extension. Null when it cannot be loaded.
struct ArquivoDados;
ArquivoDados* carregarComoDados(const std::string& caminho);
bool liberarDados(ArquivoDados* a);

// The first file matching a path whose last piece may hold "*" and "?";
// null when nothing matches.
struct BuscaArquivo;
BuscaArquivo* buscarArquivo(const std::string& padrao);
// The name of the file found (the last piece only).
std::string nomeEncontrado(const BuscaArquivo* b);
bool fecharBusca(BuscaArquivo* b);

// IsWow64Process for this process, looked up by name in "kernel32"; null
// when the system has none. It answers whether the question could be asked
// and, through sob, whether this is a 32-bit process on a 64-bit system.
// Elsewhere than on Windows it answers the registry stand-in's setting
// $REGISTRY_WOW64: "1" under WOW64, unset or "0" not; "fail" (a process
// under WOW64 whose question fails) and "none" (one whose system lacks the
// function) make the question or the look-up fail.
using FuncaoWow64 = bool (*)(bool* sob);
FuncaoWow64 procurarIsWow64Process();

// A function of a library already in this process, by the library's base
// name ("zo": libzo.so here, zo.dll on Windows) and the function's name.
// Null when that library is not loaded or lacks the function; loads nothing.
void* procurarFuncaoCarregada(const std::string& biblioteca, const char* nome);

}  // namespace os
