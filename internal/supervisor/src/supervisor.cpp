/*
 * Builds the argument lists of the tool's long-running commands and keeps such a command running
 * until its context ends. The function Iniciador returns does a single run and blocks until the
 * process is over. Manter calls a function of that kind in a loop, reports each state and sleeps
 * between runs for as long as the given pause function says. The output descriptor is held as a
 * plain number and not closed here, so it must stay open for as long as the start function is in
 * use.
 */
#include "supervisor/supervisor.hpp"

#include <algorithm>
#include <chrono>

#include "os/sistema.hpp"
#include "os/log.hpp"

namespace supervisor {

using namespace std::chrono_literals;

Servico ServicoTunel(const std::string& pastaPareamento) {
  return {"tunel", {"tunnel", "start", "--userspace", "--pair-record-path=" + pastaPareamento}};
}

std::vector<Servico> ServicosDoAparelho(const std::string& udid, const std::string& runner,
                                        const std::string& configTeste) {
  return {
      {"wda",
       {"runwda", "--bundleid=" + runner, "--testrunnerbundleid=" + runner, "--pelvetconfig=" + configTeste,
        "--udid=" + udid}},
      {"porta8100", {"forward", "8100", "8100", "--udid=" + udid}},
      {"porta9100", {"forward", "9100", "9100", "--udid=" + udid}},
  };
}

Inicio Iniciador(std::string avelo, std::vector<std::string> args, std::string dir, int descritorSaida,
                 std::function<void(os::Comando&)> preparar,
                 std::function<void(const os::Processo&)> depois) {
  return [avelo = std::move(avelo), args = std::move(args), dir = std::move(dir), descritorSaida,
          preparar = std::move(preparar), depois = std::move(depois)](const os::Contexto& ctx) -> os::Erro {
    os::Comando cmd;
    cmd.programa = avelo;
    cmd.args = args;
    cmd.pasta = dir;
    cmd.saida = os::Saida::para(descritorSaida);
    if (preparar) preparar(cmd);

    // The header shows the captured arguments, not cmd.args, so a change that preparar makes there
    // does not appear in it.
    std::string cabecalho = "\n== " + os::log::hora() + " [";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) cabecalho += ' ';
      cabecalho += args[i];
    }
    cabecalho += "]\n";
    // A header that cannot be written does not stop the run.
    (void)os::escreverTudo(descritorSaida, cabecalho);

    auto [proc, erro] = os::Processo::iniciar(cmd);
    if (erro) return erro;
    if (depois) depois(*proc);
    return proc->esperar(ctx);
  };
}

// n = 0 gives 1 s and n = 3 gives 8 s; n = 4 doubles to 16 s and is cut to 15 s. Larger n returns
// at once, so a long row of failures cannot overflow the doubling.
os::Duracao Espera(int n) {
  if (n > 4) return 15s;
  auto d = std::chrono::seconds(1);
  for (int i = 0; i < n; ++i) d *= 2;
  return std::min<os::Duracao>(d, 15s);
}

Tempo Tempo::real() {
  return {[] { return os::Relogio::now(); },
          [](const os::Contexto& ctx, os::Duracao d) { return ctx.esperar(d); }};
}

void Manter(const os::Contexto& ctx, const std::string& nome, const Inicio& iniciar, const Pausa& pausa,
            const Relatar& relatar, const Tempo& tempo) {
  int n = 0;
  while (!ctx.terminado()) {
    relatar(nome, "ligando");
    auto inicio = tempo.agora();
    os::Erro erro = iniciar(ctx);
    // Checked before the report, so a run ended by cancellation is not announced as a fall.
    if (ctx.terminado()) return;
    relatar(nome, erro ? "caiu: " + erro.mensagem() : std::string("parou"));
    // A run of more than 60 s clears the count: after four quick failures and then a five-minute
    // run, the next pause is pausa(0), not pausa(4).
    if (tempo.agora() - inicio > 60s) n = 0;
    if (!tempo.dormir(ctx, pausa(n))) return;
    ++n;
  }
}

}  // namespace supervisor
