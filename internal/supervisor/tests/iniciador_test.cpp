// Iniciador with real processes: header line, raw output into the log's
// descriptor, hooks, outcomes; and one keeper over the simulated tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "os/log.hpp"
#include "pasta_temp.hpp"
#include "supervisor/supervisor.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script's name is fixed, so a second call in the same folder replaces the first script;
// callers finish one run before they write the next. The owner needs execute permission for the
// file to be started as a program.
std::string roteiro(const teste::PastaTemp& pasta, const std::string& corpo) {
  auto p = pasta / "ferramenta";
  teste::escreverArquivo(p, "#!/bin/sh\n" + corpo + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// A log file opened for appending, as the program's log is.
struct Arquivo {
  // Append mode puts each write at the current end of the file, so lines from the test and from
  // the child process follow one another instead of overwriting. Writing goes through the
  // descriptor alone, which leaves nothing in the stdio buffer for texto to miss.
  explicit Arquivo(const fs::path& p) : caminho(p), f(std::fopen(p.c_str(), "ab")) {}
  ~Arquivo() {
    if (f) std::fclose(f);
  }
  int fd() const { return fileno(f); }
  std::string texto() const { return teste::lerArquivo(caminho); }
  fs::path caminho;
  FILE* f;
};

TEST(Iniciador, CabecalhoESaidaCruaNoDescritor) {
  teste::PastaTemp pasta;
  Arquivo log(pasta / "quiral.log");
  fs::create_directories(pasta / "dados");
  std::vector<std::string> visto;
  int pid = 0;
  // Each part of the script proves one setting: pwd shows the working folder, and MARCA, echoed to
  // stderr, shows both that the first hook ran before the start and that stderr reaches the same
  // descriptor as stdout.
  auto iniciar = supervisor::Iniciador(
      roteiro(pasta, "echo \"em $(pwd)\"; echo \"erro $MARCA\" >&2; exit 0"), {"forward", "8100", "8100", "--udid=A"},
      (pasta / "dados").string(), log.fd(),
      [&](os::Comando& c) {
        visto = c.args;
        c.ambienteExtra["MARCA"] = "m";
      },
      [&](const os::Processo& p) { pid = p.pid(); });
  EXPECT_FALSE(iniciar(os::Contexto::fundo()));
  EXPECT_EQ(visto, (std::vector<std::string>{"forward", "8100", "8100", "--udid=A"}));
  EXPECT_GT(pid, 0);
  // The path is made canonical because the shell may print the folder with symbolic links
  // resolved, while the temporary path may still contain them.
  std::string esperado = "\n== \\d\\d:\\d\\d:\\d\\d \\[forward 8100 8100 --udid=A\\]\nem " +
                         fs::canonical(pasta / "dados").string() + "\nerro m\n";
  EXPECT_TRUE(std::regex_match(log.texto(), std::regex(esperado))) << log.texto();
}

TEST(Iniciador, Desfechos) {
  teste::PastaTemp pasta;
  Arquivo log(pasta / "quiral.log");
  // An empty erro stands for success, since the comparison below turns a missing error into an
  // empty string. In the last case the shell sends SIGTERM, number 15, to itself, so the process
  // ends by signal and has no exit code.
  struct Caso {
    const char* nome;
    std::string corpo;
    std::string erro;
  } casos[] = {
      {"saída 0", "true", ""},
      {"saída 3", "exit 3", "código de saída 3"},
      {"sinal", "kill -TERM $$", "encerrado pelo sinal 15"},
  };
  for (const auto& c : casos) {
    // The nullptr arguments become empty functions, which the start function tests before it calls
    // them.
    auto iniciar = supervisor::Iniciador(roteiro(pasta, c.corpo), {"x"}, "", log.fd(), nullptr, nullptr);
    os::Erro e = iniciar(os::Contexto::fundo());
    EXPECT_EQ(e ? e.mensagem() : "", c.erro) << c.nome;
  }
}

// The header is written before the process is started, so the log names the attempted command even
// when the start fails. The second hook comes after a successful start and must not run here.
TEST(Iniciador, FerramentaAusenteFalhaDepoisDoCabecalho) {
  teste::PastaTemp pasta;
  Arquivo log(pasta / "quiral.log");
  bool depois = false;
  auto iniciar = supervisor::Iniciador((pasta / "nada").string(), {"tunnel", "start"}, "", log.fd(), nullptr,
                                       [&](const os::Processo&) { depois = true; });
  os::Erro e = iniciar(os::Contexto::fundo());
  ASSERT_TRUE(e);
  EXPECT_NE(e.mensagem().find("nada"), std::string::npos) << e.mensagem();
  EXPECT_FALSE(depois);
  EXPECT_NE(log.texto().find("[tunnel start]\n"), std::string::npos);
}

TEST(Iniciador, FimDoContextoMataOProcesso) {
  teste::PastaTemp pasta;
  Arquivo log(pasta / "quiral.log");
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  auto iniciar =
      supervisor::Iniciador(roteiro(pasta, "echo pronto; sleep 30"), {"runwda"}, "", log.fd(), nullptr, nullptr);
  // Cancels from another thread because iniciar blocks this one until the process ends.
  std::thread t([c = cancelar] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  os::Erro e = iniciar(ctx);
  t.join();
  // The script would sleep for 30 s, so a return within 3 s can only come from the cancellation.
  // The error must also be the cancellation itself, not a report of how the process died.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(os::eh(e, os::ErrCancelado)) << e.mensagem();
}

// The keeper over the simulated tool writes into the program's log file:
// log lines, the header line and the tool's own output, in that order.
TEST(Iniciador, ComOSimuladorNoArquivoDeLog) {
  teste::PastaTemp pasta;
  teste::escreverArquivo(pasta / "cenario.json", R"({"aparelhos": {"Q1": {}, "Q2": {}},
    "comandos": {"list": {"linhas": ["procurando aparelhos"]}}})");
  // Set in the test's own environment, from which the simulated tool takes it when started as a
  // child process.
  setenv("AVELO_SIM_CENARIO", (pasta / "cenario.json").c_str(), 1);
  unsetenv("AVELO_SIM_DIARIO");
  Arquivo log(pasta / "quiral.log");
  // The previous log output is put back before this test's file closes; otherwise later log lines
  // would go to a closed descriptor.
  int antes = os::log::saida();
  os::log::definirSaida(log.fd());
  os::log::logf("mantendo %s", "lista");

  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  std::vector<std::string> estados;
  auto iniciar = supervisor::Iniciador(teste::programa("tests/sim/avelo/avelo").string(), {"list"},
                                       pasta.caminho().string(), os::log::saida(), nullptr, nullptr);
  // Cancelling inside the "parou" report ends the loop: the wait that follows finds the context
  // already ended and Manter returns before a second "ligando". That is why exactly two states are
  // expected.
  supervisor::Manter(ctx, "lista", iniciar, supervisor::Espera,
                     [&, c = cancelar](const std::string&, const std::string& e) {
                       estados.push_back(e);
                       if (e == "parou") c();
                     });
  os::log::definirSaida(antes);
  EXPECT_EQ(estados, (std::vector<std::string>{"ligando", "parou"}));
  // The whole file must match, so a second header from an unwanted restart would fail the test.
  // The log line comes first because it is written before the keeper starts; the header follows,
  // and then the tool's output.
  std::regex esperado(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d mantendo lista\n"
      "\n== \\d\\d:\\d\\d:\\d\\d \\[list\\]\n"
      "procurando aparelhos\n"
      "scanning the cable for devices\n"
      "\\{\"deviceList\":\\[\"Q1\",\"Q2\"\\]\\}\n");
  EXPECT_TRUE(std::regex_match(log.texto(), esperado)) << log.texto();
}

}  // namespace
