#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "estado.hpp"
#include "orquestrador/orquestrador.hpp"
#include "os/contexto.hpp"
#include "supervisor/supervisor.hpp"
#include "vimbo/vimbo.hpp"

namespace wda {
class Cliente;
}

namespace quiral {

// What the session loop reaches outside itself; the tests put fakes and a
// fast clock here.
struct Laco {
  std::function<os::Relogio::time_point()> agora;
  // Waits d; false when ctx ended first.
  std::function<bool(const os::Contexto&, os::Duracao)> dormir;

  std::string pastaPareamento;
  // "tunnel stopagent", outcome ignored.
  std::function<void(const os::Contexto&)> pararAgenteAntigo;
  // Starts a keeper of servico on its own task, for as long as ctx lasts.
  std::function<void(const os::Contexto&, const supervisor::Servico&)> manter;
  std::function<std::pair<std::vector<std::string>, os::Erro>(const os::Contexto&)> listar;
  std::function<std::pair<std::vector<vimbo::Tunel>, bool>()> tuneis;
  std::function<std::pair<orquestrador::Fase, os::Erro>(const os::Contexto&, const std::string& udid,
                                                        const std::string& pacote, bool reinstalar)>
      preparar;
  std::function<std::string()> pacote;

  std::function<bool()> pronto;
  std::function<os::Erro(int fps, int escala, int qualidade)> ajustarImagem;
  std::function<void()> esquecerTamanho;
  std::function<void()> esquecer;
  std::function<os::Erro()> abrirWhatsApp;
};

// The loop itself, over its dependencies. Runs until ctx ends.
void orquestrarCom(const os::Contexto& ctx, const Config& cfg, Estado& estado, const Laco& laco);

// The session loop of quiral: the device tool at avelo, the agent client,
// the status record.
void orquestrar(const os::Contexto& ctx, const std::string& avelo, const std::string& dados,
                const std::string& pastaPrograma, const Config& cfg, wda::Cliente& cliente, Estado& estado);

}  // namespace quiral
