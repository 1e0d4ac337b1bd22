/*
 * Runs the device session: a loop that pauses two seconds between steps, picks a device, prepares
 * it, starts its keepers and watches the agent's health. Sessoes holds the state machine and
 * reaches devices, agent and clock through the functions of Laco, which orquestrar fills with the
 * real ones. A session exists while cancelar_ is set, and cancelling its context is what ends the
 * keepers started under it. Progress goes to Estado, from which the loop also takes the request to
 * install a new package.
 */
#include "orquestrar.hpp"

#include <optional>
#include <thread>

#include "inicio.hpp"
#include "os/log.hpp"
#include "os/sistema.hpp"
#include "painel/painel.hpp"
#include "wda/wda.hpp"

namespace quiral {

using namespace std::chrono_literals;
using orquestrador::ErrAppAusente;
using orquestrador::ErrDevModeDesligado;

namespace {

// The steps run one after another on the loop's thread, so these fields need no lock. Context,
// configuration, status and Laco are held by reference and must outlive the object.
class Sessoes {
 public:
  Sessoes(const os::Contexto& ctx, const Config& cfg, Estado& estado, const Laco& laco)
      : ctx_(ctx), cfg_(cfg), estado_(estado), l_(laco) {}

  void rodar() {
    l_.pararAgenteAntigo(ctx_);
    // This keeper hangs on ctx_ and not on a session, so the tunnel lasts across device changes.
    l_.manter(ctx_, supervisor::ServicoTunel(l_.pastaPareamento));
    while (!ctx_.terminado()) {
      if (!l_.dormir(ctx_, 2s)) break;
      passo();
    }
  }

 private:
  void passo() {
    auto [ids, erroLista] = l_.listar(ctx_);
    std::string aparelho = orquestrador::EscolherAparelho(ids, cfg_.Udid);
    if (aparelho.empty()) {
      encerrarSessao("Quillo desligado do cabo");
      estado_.fixar("sem_quillo", erroLista ? erroLista.mensagem() : "", "", false);
      // Forgetting the first-seen time as well gives a device that is plugged in again its full 25
      // s to get a tunnel.
      estavel_.Zerar();
      visto_.reset();
      return;
    }
    auto agora = l_.agora();
    if (!visto_) visto_ = agora;
    auto [tuneis, lido] = l_.tuneis();
    std::string chave = orquestrador::ChaveSessao(aparelho, tuneis);

    // Give the tunnel a moment before settling for the cable alone.
    if (!cancelar_ && chave == aparelho + "|usb" && agora - *visto_ < 25s) {
      // Set only from sem_quillo, so a phase left by an earlier preparation stays in view during
      // the wait.
      if (estado_.fase() == "sem_quillo") {
        estado_.fixar("conexao", "abrindo a conexão segura com o Quillo…", aparelho, false);
      }
      return;
    }

    std::string emVigor = estavel_.Observar(chave, lido);
    bool refazer = estado_.tomarRefazer();
    // Reading the request cleared it, so it is kept here until a preparation reaches "pronto"; a
    // failed attempt is repeated with the install still asked for.
    if (refazer) instalarPacote_ = true;
    if (cancelar_ && (emVigor != chaveSessao_ || refazer)) encerrarSessao("ligação mudou");

    if (cancelar_) {
      saude(aparelho, agora);
      return;
    }

    // Counted from the start of the previous attempt: one begun at 0 s is not repeated by a step
    // at 4 s, but is by one at 6 s. A new package skips the wait.
    if (ultimaPreparacao_ && agora - *ultimaPreparacao_ < 6s && !refazer) return;
    ultimaPreparacao_ = agora;
    std::string pacote = l_.pacote();
    auto [fase, erro] = l_.preparar(ctx_, aparelho, pacote, instalarPacote_);
    if (fase == "pronto") {
      instalarPacote_ = false;
      // A child of ctx_, so cancelling it reaches this device's keepers and leaves the tunnel's
      // alone.
      auto [sessao, cancelar] = os::Contexto::comCancelamento(ctx_);
      cancelar_ = cancelar;
      for (auto& s : supervisor::ServicosDoAparelho(aparelho, cfg_.Runner, cfg_.Pelvet)) l_.manter(sessao, s);
      chaveSessao_ = emVigor;
      inicioSessao_ = agora;
      // Cleared so that saude applies the 90 s start limit to the new session and not the 20 s
      // silence limit.
      ultimoPronto_.reset();
      estado_.fixar("iniciando", "", aparelho, false);
      return;
    }
    std::string detalhe;
    // For these two errors the phase alone is shown; other errors add their text.
    if (erro && !os::eh(erro, ErrDevModeDesligado) && !os::eh(erro, ErrAppAusente)) detalhe = erro.mensagem();
    estado_.fixar(fase, detalhe, aparelho, false);
  }

  void saude(const std::string& aparelho, os::Relogio::time_point agora) {
    if (l_.pronto()) {
      ultimoPronto_ = agora;
      // An empty error means success. Until then the adjustment is tried again at each healthy
      // step, and WhatsApp is not opened before it has worked.
      if (!ajustado_ && !l_.ajustarImagem(cfg_.FPS, cfg_.Escala, cfg_.Qualidade)) {
        ajustado_ = true;
        l_.esquecerTamanho();  // the stream's scale changed: fetch the size afresh
      }
      // Three failures end the attempts for this session; encerrarSessao resets the count for the
      // next one.
      if (ajustado_ && !appAberto_ && tentativasApp_ < 3) {
        if (auto e = l_.abrirWhatsApp()) {
          ++tentativasApp_;
          os::log::logf("abrir WhatsApp (tentativa %d): %s", tentativasApp_, e.mensagem().c_str());
        } else {
          appAberto_ = true;
        }
      }
      estado_.fixar("pronto", "", aparelho, true);
      return;
    }
    // Before the first answer the limit runs from the session's start, afterwards from the last
    // answer: an agent last ready at 100 s is given up at the first step past 120 s. The next step
    // then prepares the device anew.
    if (!ultimoPronto_ && agora - inicioSessao_ > 90s) {
      encerrarSessao("o app do Quillo não abriu em 90 s");
    } else if (ultimoPronto_ && agora - *ultimoPronto_ > 20s) {
      encerrarSessao("o app do Quillo parou de responder");
    } else {
      estado_.fixar("iniciando", "", aparelho, false);
    }
  }

  // Also called when no session is running: nothing is cancelled or logged then, but the
  // per-session marks and what the agent client remembers are still reset.
  void encerrarSessao(const std::string& motivo) {
    if (cancelar_) {
      cancelar_();
      cancelar_ = os::Cancelar();
      os::log::logf("sessão encerrada: %s", motivo.c_str());
    }
    chaveSessao_.clear();
    ajustado_ = false;
    tentativasApp_ = 0;
    appAberto_ = false;
    l_.esquecer();
  }

  const os::Contexto& ctx_;
  const Config& cfg_;
  Estado& estado_;
  const Laco& l_;

  std::string chaveSessao_;
  os::Cancelar cancelar_;
  bool ajustado_ = false;
  int tentativasApp_ = 0;
  bool appAberto_ = false;
  orquestrador::ChaveEstavel estavel_;
  std::optional<os::Relogio::time_point> visto_;
  std::optional<os::Relogio::time_point> ultimaPreparacao_;
  os::Relogio::time_point inicioSessao_{};
  std::optional<os::Relogio::time_point> ultimoPronto_;
  bool instalarPacote_ = false;  // a new package arrived and is not installed yet
};

}  // namespace

void orquestrarCom(const os::Contexto& ctx, const Config& cfg, Estado& estado, const Laco& laco) {
  Sessoes(ctx, cfg, estado, laco).rodar();
}

void orquestrar(const os::Contexto& ctx, const std::string& avelo, const std::string& dados,
                const std::string& pastaPrograma, const Config& cfg, wda::Cliente& cliente, Estado& estado) {
  const int saidaLog = os::log::saida();  // taken once, handed to the keepers
  auto curto = std::make_shared<vimbo::ExecutorReal>(avelo, dados, esconderJanela, prenderAoJob, 20s);
  auto longo = std::make_shared<vimbo::ExecutorReal>(avelo, dados, esconderJanela, prenderAoJob, 240s);

  Laco l;
  l.agora = [] { return os::Relogio::now(); };
  l.dormir = [](const os::Contexto& c, os::Duracao d) { return c.esperar(d); };
  l.pastaPareamento = os::juntar(dados, "pareamento");
  l.pararAgenteAntigo = [curto](const os::Contexto& c) { curto->Rodar(c, {"tunnel", "stopagent"}); };
  l.manter = [=, &estado](const os::Contexto& c, const supervisor::Servico& s) {
    auto iniciar = supervisor::Iniciador(avelo, s.Args, dados, saidaLog, esconderJanela, prenderAoJob);
    // The thread takes copies of context, service and starter because it goes on after manter has
    // returned; estado is held by reference and must outlive it.
    std::thread([c, s, iniciar, &estado] {
      supervisor::Manter(c, s.Nome, iniciar, supervisor::Espera,
                         [&estado](const std::string& n, const std::string& st) { estado.marcar(n, st); });
    }).detach();
  };
  l.listar = [curto](const os::Contexto& c) { return vimbo::Listar(c, *curto); };
  l.tuneis = [] { return vimbo::Tuneis("http://127.0.0.1:28100"); };
  l.preparar = [=](const os::Contexto& c, const std::string& udid, const std::string& pacote, bool reinstalar) {
    vimbo::Aparelho a;
    // A raw pointer is enough for the call, since the lambda's own copy of longo keeps the
    // executor alive.
    a.Ex = longo.get();
    a.Udid = udid;
    a.Imagens = os::juntar(dados, "imagens");
    a.Runner = cfg.Runner;
    return orquestrador::Preparar(c, orquestrador::PassosDe<vimbo::Aparelho>(a), pacote, reinstalar);
  };
  l.pacote = [=] { return caminhoIPA(dados, pastaPrograma); };
  l.pronto = [&cliente] { return cliente.Pronto(); };
  l.ajustarImagem = [&cliente](int f, int e, int q) { return cliente.AjustarImagem(f, e, q); };
  l.esquecerTamanho = [&cliente] { cliente.EsquecerTamanho(); };
  l.esquecer = [&cliente] { cliente.Esquecer(); };
  l.abrirWhatsApp = [&cliente, lista = cfg.WhatsApp] {
    painel::TelefoneDe<wda::Cliente> tel(cliente);
    return painel::AbrirPrimeiro(tel, lista);
  };
  orquestrarCom(ctx, cfg, estado, l);
}

}  // namespace quiral
