#pragma once
// Starts the simulated agent for a test or a benchmark: a config file and a
// journal in a fresh folder, two free loopback ports, and a clean stop.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "os/processo.hpp"
#include "os/sistema.hpp"

namespace agente_teste {

inline int portaLivre() {
  auto [fd, e] = os::escutarTCP("127.0.0.1", 0);
  if (e) throw std::runtime_error(e.mensagem());
  int porta = os::portaLocal(fd);
  os::fecharDescritor(fd);
  return porta;
}

class Simulador {
 public:
  // Without a journal the agent does less per request (for benchmarks).
  Simulador(const std::filesystem::path& programa, const nlohmann::json& config = nlohmann::json::object(),
            bool comDiario = true) {
    static int contador = 0;
    pasta_ = std::filesystem::temp_directory_path() /
             ("agente-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++contador));
    std::filesystem::remove_all(pasta_);
    std::filesystem::create_directories(pasta_);
    configurar(config);
    portaHttp = portaLivre();
    portaTela = portaLivre();
    os::Comando c;
    c.programa = programa.string();
    c.args = {"--http", "127.0.0.1:" + std::to_string(portaHttp), "--tela", "127.0.0.1:" + std::to_string(portaTela),
              "--config", (pasta_ / "config.json").string()};
    if (comDiario) c.args.insert(c.args.end(), {"--diario", (pasta_ / "diario.jsonl").string()});
    c.saida = os::Saida::herdar();
    auto [p, e] = os::Processo::iniciar(c);
    if (e) throw std::runtime_error("agente: " + e.mensagem());
    proc_ = std::move(p);
    // Ready once the agent answers.
    http::Cliente cli;
    for (int i = 0; i < 500; ++i) {
      auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(1));
      http::Pedido ped;
      ped.url = urlHttp() + "/nada";
      auto [r, er] = cli.fazer(ctx, ped);
      if (!er) {
        limparDiario();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("agente não respondeu");
  }

  ~Simulador() {
    parar();
    std::error_code ec;
    std::filesystem::remove_all(pasta_, ec);
  }

  // SIGTERM, then up to 5 s for the agent to end. The exit error, if any.
  // Windows has no such request for a program without a console: it is
  // ended at once.
  os::Erro parar() {
    if (!proc_ || proc_->terminou()) return {};
#ifdef _WIN32
    proc_->matar();
    proc_->esperar(os::Contexto::fundo());
    return {};
#else
    ::kill(proc_->pid(), SIGTERM);
#endif
    auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), std::chrono::seconds(5));
    return proc_->esperar(ctx);
  }

  void configurar(const nlohmann::json& config) {
    // Written aside and renamed, so the agent never reads half a file.
    auto tmp = pasta_ / "config.json.tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << config.dump();
    std::filesystem::rename(tmp, pasta_ / "config.json");
  }

  // Every journal line so far.
  std::vector<nlohmann::json> diario() const {
    std::vector<nlohmann::json> linhas;
    std::ifstream f(pasta_ / "diario.jsonl");
    std::string l;
    while (std::getline(f, l))
      if (!l.empty()) linhas.push_back(nlohmann::json::parse(l));
    return linhas;
  }

  // Journal lines of one route.
  std::vector<nlohmann::json> diario(const std::string& rota) const {
    std::vector<nlohmann::json> r;
    for (auto& l : diario())
      if (l.value("rota", "") == rota) r.push_back(l);
    return r;
  }

  void limparDiario() { std::ofstream(pasta_ / "diario.jsonl", std::ios::trunc); }

  std::string urlHttp() const { return "http://127.0.0.1:" + std::to_string(portaHttp); }
  std::string urlTela() const { return "http://127.0.0.1:" + std::to_string(portaTela); }
  const std::filesystem::path& pasta() const { return pasta_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }

  int portaHttp = 0, portaTela = 0;

 private:
  std::filesystem::path pasta_;
  std::unique_ptr<os::Processo> proc_;
};

// Reads the parts of the agent's MJPEG stream.
class LeitorQuadros {
 public:
  struct Parte {
    uint64_t numero = 0;
    int64_t criadoUs = 0;
    int64_t recebidoUs = 0;
    std::string jpeg;
  };

  explicit LeitorQuadros(std::unique_ptr<http::Fluxo> f) : fluxo_(std::move(f)) {}

  // The next part; false at the end of the stream or on a broken part.
  bool proximo(Parte& p) {
    auto cabeca = ate("\r\n\r\n");
    if (!cabeca) return false;
    size_t tamanho = 0;
    p = {};
    std::istringstream linhas(*cabeca);
    std::string l;
    while (std::getline(linhas, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      auto dois = l.find(':');
      if (dois == std::string::npos) continue;
      std::string nome = l.substr(0, dois), valor = l.substr(dois + 1);
      while (!valor.empty() && valor[0] == ' ') valor.erase(0, 1);
      for (auto& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (nome == "content-length") tamanho = std::stoul(valor);
      if (nome == "x-quadro") p.numero = std::stoull(valor);
      if (nome == "x-criado-us") p.criadoUs = std::stoll(valor);
    }
    if (!encher(tamanho + 2)) return false;  // the part and its CRLF
    p.jpeg = buf_.substr(0, tamanho);
    buf_.erase(0, tamanho + 2);
    p.recebidoUs = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    return true;
  }

  void fechar() { fluxo_->fechar(); }

 private:
  bool encher(size_t n) {
    char b[65536];
    while (buf_.size() < n) {
      auto [lidos, e] = fluxo_->ler(b, sizeof b);
      if (e || lidos == 0) return false;
      buf_.append(b, lidos);
    }
    return true;
  }
  std::optional<std::string> ate(const std::string& fim) {
    for (;;) {
      auto k = buf_.find(fim);
      if (k != std::string::npos) {
        std::string r = buf_.substr(0, k);
        buf_.erase(0, k + fim.size());
        return r;
      }
      if (!encher(buf_.size() + 1)) return std::nullopt;
    }
  }
  std::unique_ptr<http::Fluxo> fluxo_;
  std::string buf_;
};

inline std::pair<std::unique_ptr<LeitorQuadros>, os::Erro> abrirTela(const os::Contexto& ctx, const std::string& url) {
  http::Pedido p;
  p.url = url + "/";
  auto [f, e] = http::abrirFluxo(ctx, p);
  if (e) return {nullptr, e};
  return {std::make_unique<LeitorQuadros>(std::move(f)), os::Erro()};
}

}  // namespace agente_teste
