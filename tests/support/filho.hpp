#pragma once
// A program of the tree started by a test, one source for both systems: its
// standard output read line by line, its end waited for, killed, stopped
// and let go on.
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace teste {

// This program's own file.
std::filesystem::path estePrograma();

#ifdef _WIN32
// UTF-8 to UTF-16, as Windows' wide calls take text.
std::wstring largo(const std::string& s);
// One argument of a command line, quoted as the C run time's parser (and
// CommandLineToArgvW) reads it back.
std::wstring citado(const std::wstring& a);
#endif

class Filho {
 public:
  // Starts the program with these arguments; the standard error is shared.
  Filho(const std::filesystem::path& programa, const std::vector<std::string>& argumentos);
  ~Filho();  // kills it when still running
  Filho(const Filho&) = delete;
  Filho& operator=(const Filho&) = delete;

  // One line of its standard output without the line end; "" at its end.
  std::string linha();
  // All of its standard output still unread, up to its end (when it and
  // whatever inherited that output have ended).
  std::string resto();
  // Its exit status once ended; -1 when a signal ended it.
  int esperar();
  // Ends it at once (SIGKILL; TerminateProcess) and waits for it.
  void matar();
  // Stops all its threads and lets them go on (SIGSTOP/SIGCONT; the
  // system's process suspension on Windows).
  void suspender();
  void continuar();
  std::int64_t pid() const { return pid_; }

 private:
  std::int64_t pid_ = -1;
#ifdef _WIN32
  std::intptr_t processo_ = 0;  // the process handle
#endif
  FILE* saida_ = nullptr;
};

}  // namespace teste
