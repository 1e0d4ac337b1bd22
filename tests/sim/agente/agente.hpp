#pragma once
// The simulated on-device agent: its HTTP routes, the device state, the
// fault settings read from the config file and the journal of requests.
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "os/contexto.hpp"

namespace agente {

struct Opcoes {
  std::string config;  // file path; empty = defaults only
  std::string diario;  // journal path; empty = the config's "diario", if any
};

class Agente {
 public:
  Agente(Opcoes o, os::Contexto parada);
  ~Agente();

  void atenderHttp(http::Requisicao& req, http::Resposta& resp);
  void atenderTela(http::Requisicao& req, http::Resposta& resp);

  struct Resultado;

 private:
  struct Config;
  Config lerConfig();
  void registrar(nlohmann::json entrada);
  Resultado despachar(const Config& c, const std::string& metodo, const std::string& caminho, const std::string& corpo,
                      nlohmann::json& diario);
  Resultado acoes(const Config& c, const nlohmann::json& corpo, nlohmann::json& diario);
  Resultado teclas(const nlohmann::json& corpo, nlohmann::json& diario);

  Opcoes opcoes_;
  os::Contexto parada_;
  int64_t inicio_us_;

  std::mutex mu_;  // guards everything below
  std::string textoConfig_;
  nlohmann::json config_;
  std::map<std::string, int> falhasServidas_;  // invalid-session answers given, per route
  std::string sessao_;
  uint64_t sessoes_ = 0;
  std::string texto_;  // what was typed, UTF-8
  int fps_ = 10, escala_ = 100, qualidade_ = 25;
  double toqueX_ = -1, toqueY_ = -1;
  std::string appAtiva_;
  std::map<std::string, std::string> elementos_;  // element id -> accessibility id

  std::mutex muDiario_;
  std::FILE* diario_ = nullptr;
  std::string caminhoDiario_;
  uint64_t seq_ = 0;
};

int64_t agoraUs();

}  // namespace agente
