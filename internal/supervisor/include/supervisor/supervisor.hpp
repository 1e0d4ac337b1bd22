#pragma once
// Keeps one long-running run of the device tool alive: restarts it whenever
// it ends, with a growing pause between failures, and reports each state.
#include <functional>
#include <string>
#include <vector>

#include "os/contexto.hpp"
#include "os/erro.hpp"
#include "os/processo.hpp"

namespace supervisor {

struct Servico {
  std::string Nome;
  std::vector<std::string> Args;

  bool operator==(const Servico&) const = default;
};

// "tunel": the tunnel agent, keeping its pair records in pastaPareamento.
Servico ServicoTunel(const std::string& pastaPareamento);
// "wda", "porta8100", "porta9100", in this order.
std::vector<Servico> ServicosDoAparelho(const std::string& udid, const std::string& runner,
                                        const std::string& configTeste);

// One run of the kept process; an error when it ended badly.
using Inicio = std::function<os::Erro(const os::Contexto&)>;

// The start function of the tool with these arguments. Output (a header line
// per start, then the process's own output) goes to descritorSaida.
Inicio Iniciador(std::string avelo, std::vector<std::string> args, std::string dir, int descritorSaida,
                 std::function<void(os::Comando&)> preparar,
                 std::function<void(const os::Processo&)> depois);

// Pause before restart number n + 1: 1, 2, 4, 8, 15, 15... seconds.
os::Duracao Espera(int n);

using Pausa = std::function<os::Duracao(int)>;
using Relatar = std::function<void(const std::string& nome, const std::string& estado)>;

// Time as the keeper sees it; tests put their own clock here.
struct Tempo {
  std::function<os::Relogio::time_point()> agora;
  // Waits d; false when ctx ended first.
  std::function<bool(const os::Contexto&, os::Duracao)> dormir;

  static Tempo real();
};

// Returns only when ctx has ended.
void Manter(const os::Contexto& ctx, const std::string& nome, const Inicio& iniciar, const Pausa& pausa,
            const Relatar& relatar, const Tempo& tempo = Tempo::real());

}  // namespace supervisor
