// agente --http HOST:PORT --tela HOST:PORT [--config FILE] [--diario FILE]
// The simulated on-device agent and its screen stream. Dies with its parent;
// SIGTERM or SIGINT stop it cleanly. On Windows it runs until it is ended:
// the job of the device tool that started it ends it with the tool.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#ifndef _WIN32
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include "agente.hpp"
#include "os/sistema.hpp"

namespace {

bool separar(const std::string& s, std::string& host, uint16_t& porta) {
  auto dois = s.rfind(':');
  if (dois == std::string::npos || dois == 0) return false;
  host = s.substr(0, dois);
  try {
    size_t fim = 0;
    int p = std::stoi(s.substr(dois + 1), &fim);
    if (fim != s.size() - dois - 1 || p < 0 || p > 65535) return false;
    porta = static_cast<uint16_t>(p);
  } catch (...) {
    return false;
  }
  return true;
}

int uso() {
  std::fprintf(stderr, "uso: agente --http HOST:PORTA --tela HOST:PORTA [--config ARQUIVO] [--diario ARQUIVO]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // Die with the parent: the device tool that started us.
  pid_t pai = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != pai) return 0;
#endif

  std::string http, tela;
  agente::Opcoes o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto valor = [&](std::string& destino) {
      if (i + 1 >= argc) return false;
      destino = argv[++i];
      return true;
    };
    bool ok = (a == "--http" && valor(http)) || (a == "--tela" && valor(tela)) ||
              (a == "--config" && valor(o.config)) || (a == "--diario" && valor(o.diario));
    if (!ok) return uso();
  }
  std::string hostHttp, hostTela;
  uint16_t portaHttp = 0, portaTela = 0;
  if (!separar(http, hostHttp, portaHttp) || !separar(tela, hostTela, portaTela)) return uso();

#ifndef _WIN32
  // Signals are taken by one thread with sigwait; block them everywhere else.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  sigaddset(&sinais, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
#endif

  auto [fdHttp, e1] = os::escutarTCP(hostHttp, portaHttp);
  if (e1) {
    std::fprintf(stderr, "agente: %s: %s\n", http.c_str(), e1.mensagem().c_str());
    return 1;
  }
  auto [fdTela, e2] = os::escutarTCP(hostTela, portaTela);
  if (e2) {
    std::fprintf(stderr, "agente: %s: %s\n", tela.c_str(), e2.mensagem().c_str());
    return 1;
  }
  std::fprintf(stderr, "agente: http %s:%d tela %s:%d\n", hostHttp.c_str(), os::portaLocal(fdHttp), hostTela.c_str(),
               os::portaLocal(fdTela));

  auto [parada, parar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  agente::Agente ag(o, parada);
  http::Servidor sHttp(fdHttp, [&](http::Requisicao& q, http::Resposta& r) { ag.atenderHttp(q, r); });
  http::Servidor sTela(fdTela, [&](http::Requisicao& q, http::Resposta& r) { ag.atenderTela(q, r); });

#ifndef _WIN32
  std::thread vigia([&, parar = parar] {
    int s = 0;
    sigwait(&sinais, &s);
    parar();
    sHttp.parar();
    sTela.parar();
  });
#endif
  std::thread tTela([&] { sTela.servir(); });
  sHttp.servir();
  // Also when a listener failed by itself: stop the other one and the watcher.
  parar();
  sTela.parar();
  tTela.join();
#ifndef _WIN32
  kill(getpid(), SIGTERM);  // stays pending, harmless, when the watcher is gone
  vigia.join();
#endif
  return 0;
}
