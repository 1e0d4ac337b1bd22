#pragma once
// What desktop components ask of the system about themselves and their user:
// environment variables told apart from empty ones, the user's name and
// roaming data folder, the executable's path, file creation times, the local
// time and the debugger output. Errors are numbers: the system's own (errno
// elsewhere than on Windows, GetLastError there).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// An environment variable: none when unset, empty when set to nothing.
std::optional<std::string> lerVariavel(const std::string& nome);
// Sets or (with none) removes a variable of this process; false on failure.
bool definirVariavel(const std::string& nome, const std::optional<std::string>& valor);

// The account name of this process (Windows: GetUserNameW). Empty and
// *erro set on failure.
std::string nomeUsuario(int* erro);

// The package family name of a packaged process; none when the process has
// no package (always elsewhere than on Windows) or the system cannot tell.
std::optional<std::u16string> nomeFamiliaPacote();

// The per-user roaming application-data folder: %APPDATA% on Windows (none
// when unset); elsewhere the folder the other tools keep per-user data in,
// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::string> pastaDadosRoaming();

// The full path of the running executable; empty and *erro set on failure.
std::string caminhoExecutavel(int* erro);

// The character that ends a folder in a path ("\\" on Windows, "/" here).
char separadorPastas();

// When a file was made: its birth time where the file system keeps one,
// else its last change. Seconds and nanoseconds since 1970; none when the
// file cannot be asked.
struct Instante {
  std::int64_t segundos = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instante&) const = default;
};
std::optional<Instante> tempoCriacao(const std::string& caminho, int* erro = nullptr);

// Broken-down local time of an instant; false on failure.
bool horaLocal(std::time_t t, std::tm* saida);

// The milliseconds of the current local time (0-999).
unsigned milissegundosAgora();

// One text for an attached debugger (Windows: OutputDebugStringA/W; here
// standard error, as the program loader does).
void saidaDepurador(std::string_view texto);

// Whether a debugger is attached, and a break into it (a trap).
bool depuradorAnexado();
void pararNoDepurador();

// Bytes from the system's random source; false when it fails.
bool bytesAleatorios(void* destino, std::size_t n);

// The last system error number of the calling thread.
int ultimoErro();

}  // namespace os
