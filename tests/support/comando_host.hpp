#pragma once
#include <filesystem>
#include <string>

namespace teste {

// Runs a command line with the host's shell (/bin/sh -c) and gives its exit
// status and standard output. The Windows build, under Wine, reaches the
// host through the test emulator's host-shell service (cmake/wine-isolado.sh);
// Windows paths in the line ("C:\\x", "Z:\\y") are turned into the host's.
struct SaidaHost {
  int status = -1;
  std::string saida;
};
SaidaHost rodarNoHost(const std::string& comando);

// Starts a command line with the host's shell in the background and gives
// its process id on the host (-1 when it cannot start). Its parent is this
// program (POSIX) or the host-shell service (Windows), which ends it when
// the test program ends; it writes its output nowhere.
long iniciarNoHost(const std::string& comando);
// Ends it (SIGTERM, or SIGKILL when `forca`) and waits until it is gone.
void terminarNoHost(long pid, bool forca = false);
bool vivoNoHost(long pid);

// A path as the host's programs see it (on Windows, Wine's conversion).
std::string caminhoNoHost(const std::filesystem::path& p);

}  // namespace teste
