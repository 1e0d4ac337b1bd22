#pragma once
// Started programs. Never through a shell; only the three standard
// descriptors reach the child. Every child gets its own process group.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/contexto.hpp"
#include "os/erro.hpp"

namespace os {

struct Saida {
  enum class Modo { Herdar, Nula, Descritor, Captura };
  Modo modo = Modo::Nula;
  int descritor = -1;  // for Descritor: standard output and error both go here

  static Saida herdar() { return {Modo::Herdar, -1}; }
  static Saida nula() { return {Modo::Nula, -1}; }
  static Saida para(int fd) { return {Modo::Descritor, fd}; }
  // Standard output and error into one pipe, interleaved as written.
  static Saida capturar() { return {Modo::Captura, -1}; }
};

struct Comando {
  std::string programa;            // a path, or a name looked up on PATH
  std::vector<std::string> args;   // without the program itself
  std::string pasta;               // working folder; empty = ours
  Saida saida;
  std::map<std::string, std::string> ambienteExtra;  // added to ours
  // Start attributes (Windows: a hidden window and these creation flags).
  bool janelaOculta = false;
  uint32_t flagsCriacao = 0;
  // A detached program (a browser window) outlives us: it is neither killed
  // when we die nor part of our process groups.
  bool desacoplado = false;
};

class Processo {
 public:
  ~Processo();
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  // Starts cmd. On failure no process runs and the error says why.
  static std::pair<std::unique_ptr<Processo>, Erro> iniciar(const Comando& cmd);

  int pid() const { return pid_; }

  // Waits for the process to end. While it runs, captured output is handed
  // to aoLer piece by piece. When ctx ends first, the process and everything
  // in its group is killed and the error wraps ctx's error. No error for exit
  // status 0; otherwise "código de saída N" or "encerrado pelo sinal N".
  // Output still held open by a grandchild after the process ended is not
  // waited for.
  Erro esperar(const Contexto& ctx, const std::function<void(std::string_view)>& aoLer = nullptr);

  // Waits up to limite for the process to end, without killing it. None
  // when it still runs; else its outcome as esperar gives it.
  std::optional<Erro> esperarPor(Duracao limite);

  // Kills the process and its group at once.
  void matar();

  bool terminou() const { return reaped_; }

 private:
  Processo() = default;
  int pid_ = -1;
  int pidfd_ = -1;
  int leitura_ = -1;  // read end of the capture pipe
  bool reaped_ = false;
  bool desacoplado_ = false;
#ifdef _WIN32
  friend class Job;
  void* processo_ = nullptr;  // process handle
  void* arvore_ = nullptr;    // job holding the process and its descendants
  void* tubo_ = nullptr;      // read end of the capture pipe (overlapped)
#endif
};

// Kill-on-close job. Created once, first thing in main, before any thread
// starts. Every process added to it ends when this process ends, however it
// ends.
class Job {
 public:
  // False when the job could not be made (processes then outlive us).
  static bool criar();
  static bool existe();
  // Puts a started process (and its group) into the job.
  static Erro adicionar(const Processo& p);
  // Forgets a process that ended and left nothing behind in its group.
  static void esquecer(int pid);
};

// The full path of a program name looked up on PATH, or empty.
std::string procurarNoPath(const std::string& nome);

}  // namespace os
