#pragma once
// A program of the tree started by a test, one source for both systems: its
// standard output read line by line, its end waited for, killed, stopped
// and let go on.
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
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

// A process the test did not start, known by an id something recorded (a
// journal line, a log): once that process ends, its id can name another one
// (Wine hands ids out again soon, to any program of the prefix), which an
// ending by id would kill. Taken hold of only while the id's process is
// still running one of these programs (file names without extension, case
// aside), and held from then on, so the id cannot move under it; empty
// otherwise.
class ProcessoRegistrado {
 public:
  ProcessoRegistrado(std::int64_t pid, std::initializer_list<std::string_view> programas);
  ~ProcessoRegistrado();
  ProcessoRegistrado(ProcessoRegistrado&& o) noexcept;
  ProcessoRegistrado& operator=(ProcessoRegistrado&&) = delete;
  ProcessoRegistrado(const ProcessoRegistrado&) = delete;
  ProcessoRegistrado& operator=(const ProcessoRegistrado&) = delete;

  bool vazio() const;
  // Still running (false when empty).
  bool vivo() const;
  // Ends it when still running and waits for its end (ten seconds at most).
  void matar();

 private:
#ifdef _WIN32
  std::intptr_t processo_ = 0;  // the process handle
#else
  int pidfd_ = -1;
#endif
};

}  // namespace teste
