#pragma once
// Folders, environment and the loopback listener.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "os/erro.hpp"

namespace os {

// The per-user cache folder (Windows: the local application-data folder;
// elsewhere $XDG_CACHE_HOME, else ~/.cache).
std::pair<std::string, Erro> pastaCacheUsuario();

// The folder of the running executable.
std::pair<std::string, Erro> pastaDoExecutavel();

// The value of an environment variable; empty when unset.
std::string variavel(const std::string& nome);

// Joins two path pieces with the system's separator.
std::string juntar(const std::string& a, const std::string& b);

// A path text (UTF-8, as every text inside the program) as a filesystem path,
// and back. The plain narrow constructor would read it in the ANSI code page
// on Windows.
std::filesystem::path caminhoDe(std::string_view utf8);
std::string textoDe(const std::filesystem::path& p);

// The bind failed because something already listens there.
extern const Erro ErrEnderecoEmUso;

// Listens on host:porta over TCP, exclusively: a second listener on the same
// address fails with ErrEnderecoEmUso (wrapped). The descriptor is not
// inherited by children.
std::pair<int, Erro> escutarTCP(const std::string& host, uint16_t porta);

// The local port a listener of escutarTCP is bound to (useful after port 0);
// -1 on failure.
int portaLocal(int fd);

void fecharDescritor(int fd);

// Writes all of dados to fd (retrying short writes).
Erro escreverTudo(int fd, std::string_view dados);

// The id of the running process.
int idProcesso();

}  // namespace os

namespace os {
// True when we run with the system's highest rights (root).
bool ehAdministrador();
}  // namespace os

namespace os {
// Opens a file for appending, creating it with the given permission bits.
// The descriptor is not inherited by children.
std::pair<int, Erro> abrirParaAcrescentar(const std::string& caminho, unsigned modo);
// Creates or truncates a file with the given permission bits and writes the
// bytes; fsync before close when duravel.
Erro escreverArquivo(const std::string& caminho, std::string_view bytes, unsigned modo, bool duravel = false);
// Creates the folder and every missing parent with the given permission bits.
Erro criarPastas(const std::string& caminho, unsigned modo);
}  // namespace os
