/*
 * Keeps the process-wide status under one mutex, so the session loop, the keeper threads and the
 * HTTP handlers can use it concurrently. Writers replace fields through fixar and marcar, and
 * servirEstado renders them as one JSON snapshot. An upload leaves a flag through pedirRefazer,
 * which the session loop consumes with tomarRefazer.
 */
#include "estado.hpp"

#include <nlohmann/json.hpp>

#include "inicio.hpp"
#include "os/log.hpp"

namespace quiral {

Estado::Estado(std::string dados, std::string pastaPrograma)
    : dados_(std::move(dados)), pastaPrograma_(std::move(pastaPrograma)) {}

void Estado::marcar(const std::string& nome, const std::string& estado) {
  {
    std::lock_guard<std::mutex> g(mu);
    servicos[nome] = estado;
  }
  os::log::logf("%s: %s", nome.c_str(), estado.c_str());
}

void Estado::fixar(const Fase& fase, const std::string& detalhe_, const std::string& udid_, bool pronto_) {
  bool mudou;
  {
    std::lock_guard<std::mutex> g(mu);
    // Compared before the fields are overwritten; a change of udid or pronto alone is stored but
    // not logged.
    mudou = fase != fase_ || detalhe_ != detalhe;
    fase_ = fase;
    detalhe = detalhe_;
    udid = udid_;
    pronto = pronto_;
  }
  if (mudou) os::log::logf("fase %s %s %s", fase.c_str(), udid_.c_str(), detalhe_.c_str());
}

Fase Estado::fase() const {
  std::lock_guard<std::mutex> g(mu);
  return fase_;
}

void Estado::pedirRefazer() {
  std::lock_guard<std::mutex> g(mu);
  refazer = true;
}

bool Estado::tomarRefazer() {
  std::lock_guard<std::mutex> g(mu);
  bool r = refazer;
  refazer = false;
  return r;
}

void Estado::servirEstado(http::Requisicao&, http::Resposta& resp) const {
  std::lock_guard<std::mutex> g(mu);
  nlohmann::json j;  // keys come out sorted
  j["detalhe"] = detalhe;
  j["fase"] = fase_;
  j["pronto"] = pronto;
  j["servicos"] = nlohmann::json::object();
  for (auto& [k, v] : servicos) j["servicos"][k] = v;
  // Looked up on disk at every request, so a package added or removed shows without a restart.
  j["tem_ipa"] = !caminhoIPA(dados_, pastaPrograma_).empty();
  j["udid"] = udid;
  resp.cabecalhos.definir("Content-Type", "application/json");
  resp.cabecalhos.definir("Cache-Control", "no-store");
  // Texts from outside (tool output in detalhe) may hold invalid UTF-8.
  resp.escrever(200, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace quiral
