#pragma once
// A quiral installed in a private folder, started as a real process, for
// end-to-end tests: its own cache folder (XDG_CACHE_HOME), its own program
// folder (a copy of the built binary) and a PATH of fake programs.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "os/processo.hpp"
#include "pasta_temp.hpp"

namespace teste {

class QuiralInstalado {
 public:
  QuiralInstalado();
  ~QuiralInstalado();

  std::filesystem::path raiz() const { return pasta_.caminho(); }
  std::filesystem::path dados() const { return pasta_ / "cache" / "BrascaQuiral"; }
  std::filesystem::path programa() const { return pasta_ / "prog"; }
  std::filesystem::path bin() const { return pasta_ / "bin"; }

  // A fake program on the PATH that appends its arguments (one line, blank
  // separated) to <raiz>/<nome>.args and exits with the status.
  void programaFalso(const std::string& nome, int status, const std::string& extra = "");
  // The lines a fake program recorded.
  std::string chamadas(const std::string& nome) const;

  std::map<std::string, std::string> ambiente;  // extra variables for the next start

  // Starts quiral; does not wait.
  void iniciar();
  // Starts quiral and waits until "/estado" answers.
  void iniciarEEsperar();
  // Runs quiral to its end (up to limite) and gives its outcome.
  os::Erro rodarAteOFim(std::chrono::milliseconds limite = std::chrono::seconds(10));
  bool esperarPainel(std::chrono::milliseconds limite = std::chrono::seconds(10));
  void matar();
  int pid() const { return proc_ ? proc_->pid() : -1; }
  os::Processo* processo() { return proc_.get(); }

  // Puts the device-tool simulator beside quiral and points it at a
  // scenario and a journal in raiz().
  void comAvelo();
  std::filesystem::path cenario() const { return pasta_ / "cenario.json"; }
  std::filesystem::path diarioAvelo() const { return pasta_ / "avelo.jsonl"; }
  std::filesystem::path configAgente() const { return pasta_ / "agente.json"; }
  std::filesystem::path diarioAgente() const { return pasta_ / "agente.jsonl"; }
  // Writes a file so that readers never see it half-written.
  static void escreverAtomico(const std::filesystem::path& p, const std::string& conteudo);

  // A GET on the panel.
  std::pair<http::RespostaCliente, os::Erro> get(const std::string& caminho) const;

 private:
  void preparar(os::Comando& c);
  PastaTemp pasta_;
  std::unique_ptr<os::Processo> proc_;
};

}  // namespace teste
