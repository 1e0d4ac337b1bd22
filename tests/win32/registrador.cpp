// A stand-in for a program that quiral starts (cmd, rundll32): appends one
// line "name|arg|arg..." to the file named by QUIRAL_REGISTRO and exits with
// the status in QUIRAL_REGISTRO_STATUS_<name> (0 when unset). The name reads
// "name[oculta]" when the program was asked to start with its window hidden.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string nome = argc > 0 ? std::filesystem::path(argv[0]).stem().string() : "?";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  bool oculta = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
  std::string linha = nome + (oculta ? "[oculta]" : "");
  for (int i = 1; i < argc; ++i) linha += std::string("|") + argv[i];
  linha += "\n";
  if (const char* arquivo = std::getenv("QUIRAL_REGISTRO")) {
    if (FILE* f = std::fopen(arquivo, "ab")) {
      std::fwrite(linha.data(), 1, linha.size(), f);
      std::fclose(f);
    }
  }
  const char* status = std::getenv(("QUIRAL_REGISTRO_STATUS_" + nome).c_str());
  return status ? std::atoi(status) : 0;
}
