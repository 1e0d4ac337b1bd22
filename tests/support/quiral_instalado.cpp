#include "quiral_instalado.hpp"

#include <fstream>
#include <thread>

namespace teste {

namespace fs = std::filesystem;

QuiralInstalado::QuiralInstalado() {
  fs::create_directories(pasta_ / "cache");
  fs::create_directories(programa());
  fs::create_directories(bin());
  // Qualified because the member programa() hides the free function here.
  fs::copy_file(teste::programa("cmd/quiral/quiral"), programa() / "quiral");
  fs::permissions(programa() / "quiral", fs::perms::owner_all, fs::perm_options::add);
}

QuiralInstalado::~QuiralInstalado() { matar(); }

// Each call appends its arguments, joined by spaces, as one line to the .args file that chamadas
// reads; extra runs before the exit and can end the script sooner.
void QuiralInstalado::programaFalso(const std::string& nome, int status, const std::string& extra) {
  auto p = bin() / nome;
  std::ofstream f(p);
  f << "#!/bin/sh\n"
    << "echo \"$*\" >> '" << (raiz() / (nome + ".args")).string() << "'\n"
    << extra << "\n"
    << "exit " << status << "\n";
  f.close();
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::string QuiralInstalado::chamadas(const std::string& nome) const { return lerArquivo(raiz() / (nome + ".args")); }

void QuiralInstalado::comAvelo() {
  fs::copy_file(teste::programa("tests/sim/avelo/avelo"), programa() / "avelo", fs::copy_options::overwrite_existing);
  ambiente["AVELO_SIM_CENARIO"] = cenario().string();
  ambiente["AVELO_SIM_DIARIO"] = diarioAvelo().string();
}

// The temporary file lies in the same folder, so the rename replaces p in one step and a reader
// never finds it half written.
void QuiralInstalado::escreverAtomico(const fs::path& p, const std::string& conteudo) {
  auto tmp = p;
  tmp += ".tmp";
  escreverArquivo(tmp, conteudo);
  fs::rename(tmp, p);
}

void QuiralInstalado::preparar(os::Comando& c) {
  c.programa = (programa() / "quiral").string();
  c.pasta = raiz().string();
  c.saida = os::Saida::nula();
  c.ambienteExtra = ambiente;
  // Set after the copy, so these two override the test's own values, while a PATH in ambiente is
  // kept. By default bin() comes first and its commands win over the system's.
  c.ambienteExtra["XDG_CACHE_HOME"] = (raiz() / "cache").string();
  c.ambienteExtra["HOME"] = raiz().string();
  if (!c.ambienteExtra.count("PATH")) c.ambienteExtra["PATH"] = bin().string() + ":/bin:/usr/bin";
}

void QuiralInstalado::iniciar() {
  os::Comando c;
  preparar(c);
  auto [p, e] = os::Processo::iniciar(c);
  if (e) throw std::runtime_error(e.mensagem());
  proc_ = std::move(p);
}

bool QuiralInstalado::esperarPainel(std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  // The limit is checked only between tries, so a slow last request can end past it.
  while (std::chrono::steady_clock::now() < fim) {
    auto [r, e] = get("/estado");
    if (!e && r.status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void QuiralInstalado::iniciarEEsperar() {
  iniciar();
  if (!esperarPainel()) throw std::runtime_error("o painel não respondeu");
}

os::Erro QuiralInstalado::rodarAteOFim(std::chrono::milliseconds limite) {
  os::Comando c;
  preparar(c);
  auto [p, e] = os::Processo::iniciar(c);
  if (e) return e;
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), limite);
  return p->esperar(ctx);
}

void QuiralInstalado::matar() {
  if (proc_) {
    proc_->matar();
    proc_->esperar(os::Contexto::fundo());
    proc_.reset();
  }
}

std::pair<http::RespostaCliente, os::Erro> QuiralInstalado::get(const std::string& caminho) const {
  http::Cliente c(std::chrono::seconds(5));
  http::Pedido p;
  p.url = "http://127.0.0.1:47821" + caminho;
  return c.fazer(os::Contexto::fundo(), p);
}

}  // namespace teste
