// ExecutorReal with real child processes (small shell scripts standing in
// for the tool).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/contexto.hpp"
#include "pasta_temp.hpp"
#include "vimbo/vimbo.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The file needs the owner's execute bit because ExecutorReal starts it directly, and its #! line
// picks the shell. The name ferramenta is fixed, so one folder holds one script at a time.
std::string roteiro(const teste::PastaTemp& pasta, const std::string& corpo) {
  auto p = pasta / "ferramenta";
  teste::escreverArquivo(p, "#!/bin/sh\n" + corpo + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// True once pid is gone (or only a zombie waiting for its parent).
bool acabou(const std::string& pid, std::chrono::milliseconds ate = 3000ms) {
  auto fim = std::chrono::steady_clock::now() + ate;
  do {
    std::string stat = teste::lerArquivo("/proc/" + pid + "/stat");
    // An empty read is taken to mean that /proc has no such process left.
    if (stat.empty()) return true;
    // The command name in stat stands in parentheses and may itself hold ")" or spaces, so the
    // last ")" is the one to find. In "12 (sleep) Z" it is at index 9 and the state letter at 11.
    auto fecha = stat.rfind(')');
    if (fecha != std::string::npos && fecha + 2 < stat.size() && stat[fecha + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < fim);
  return false;
}

// "echo $!" ends the pid with a line feed, which would spoil the /proc path that acabou builds.
std::string aparar(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(Rodar, SaidasIntercaladasNaOrdemDeEscrita) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  // The writes alternate between stdout and stderr, so the result shows whether both keep one
  // common order. The last one has no line feed, to check that an unfinished line is kept too.
  ex.Avelo = roteiro(pasta, "printf 'o1\\n'; printf 'e1\\n' >&2; printf 'o2\\n'; printf 'e2\\n' >&2; printf 'o3'");
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"list"});
  EXPECT_FALSE(erro) << erro.mensagem();
  EXPECT_EQ(saida, "o1\ne1\no2\ne2\no3");
}

TEST(Rodar, PastaArgumentosEGanchos) {
  teste::PastaTemp pasta;
  fs::create_directories(pasta / "dados");
  vimbo::ExecutorReal ex;
  // Brackets around each argument show where it begins and ends: "a b" must arrive as one
  // argument, not two.
  ex.Avelo = roteiro(pasta, "pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"X=$MARCA\"");
  ex.Dir = (pasta / "dados").string();
  std::vector<std::string> vistos;
  int pidDepois = 0;
  // This hook has to run before the child starts: the variable it adds is printed by the script as
  // X=preparado.
  ex.Preparar = [&](os::Comando& c) {
    vistos = c.args;
    c.ambienteExtra["MARCA"] = "preparado";
  };
  ex.Depois = [&](const os::Processo& p) { pidDepois = p.pid(); };
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"image", "auto", "--basedir=a b"});
  ASSERT_FALSE(erro) << erro.mensagem();
  // The expected folder is made canonical because pwd may print the resolved path when the
  // temporary folder is reached through a link.
  EXPECT_EQ(saida, fs::canonical(pasta / "dados").string() + "\n[image]\n[auto]\n[--basedir=a b]\nX=preparado\n");
  EXPECT_EQ(vistos, (std::vector<std::string>{"image", "auto", "--basedir=a b"}));
  EXPECT_GT(pidDepois, 0);
}

TEST(Rodar, SaidaNaoZeroDaOErroComAUltimaLinha) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  // Blank lines and a line of spaces follow the error line, so the message must take the last line
  // with visible text, while saida keeps them all.
  ex.Avelo = roteiro(pasta, "echo procurando; echo 'ERRO: o cabo caiu' >&2; echo; echo '   '; echo; exit 3");
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"list"});
  ASSERT_TRUE(erro);
  EXPECT_EQ(erro.mensagem(), "avelo list: código de saída 3: ERRO: o cabo caiu");
  EXPECT_EQ(saida, "procurando\nERRO: o cabo caiu\n\n   \n\n");

  // Listar hands the same error on and no ids.
  auto [ids, erroLista] = vimbo::Listar(os::Contexto::fundo(), ex);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(erroLista.mensagem(), "avelo list: código de saída 3: ERRO: o cabo caiu");
}

TEST(Rodar, ListarLeALinhaDaLista) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  // The stderr line lands in the same output ahead of the JSON, so Listar has to pass over it.
  ex.Avelo = roteiro(pasta, "echo 'INFO a procurar' >&2; echo '{\"deviceList\":[\"A\",\"B\"]}'");
  auto [ids, erro] = vimbo::Listar(os::Contexto::fundo(), ex);
  EXPECT_FALSE(erro);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B"}));
}

TEST(Rodar, PrazoMataOFilhoEONeto) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  // "wait" keeps the shell alive beside its background sleep, so the deadline finds both a child
  // and a grandchild to kill.
  ex.Avelo = roteiro(pasta, "echo começando; sleep 30 & echo $! > neto.pid; wait");
  // The script writes neto.pid by a relative path, so it must run in the test's own folder.
  ex.Dir = pasta.caminho().string();
  ex.Limite = 400ms;
  auto t0 = std::chrono::steady_clock::now();
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"runwda", "--x"});
  auto passou = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(erro);
  EXPECT_EQ(erro.mensagem(), "avelo runwda: processo morto: prazo esgotado: começando");
  // A deadline and a cancellation both kill the process, but the caller must still be able to tell
  // them apart.
  EXPECT_TRUE(os::eh(erro, os::ErrPrazoEsgotado));
  EXPECT_FALSE(os::eh(erro, os::ErrCancelado));
  EXPECT_EQ(saida, "começando\n");
  EXPECT_LT(passou, 5s);
  std::string neto = aparar(teste::lerArquivo(pasta / "neto.pid"));
  ASSERT_FALSE(neto.empty());
  EXPECT_TRUE(acabou(neto)) << "o neto " << neto << " sobreviveu";
}

TEST(Rodar, CancelamentoDoChamadorMataEMantemOErro) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  ex.Avelo = roteiro(pasta, "echo a; sleep 30");
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  // The 200 ms let the script print "a" first, since the expected message ends with that line.
  std::thread t([c = cancelar] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto [saida, erro] = ex.Rodar(ctx, {"devmode", "get"});
  // Joined before the assertions: a failed ASSERT returns early, and destroying a joinable thread
  // would end the whole test program.
  t.join();
  ASSERT_TRUE(erro);
  EXPECT_EQ(erro.mensagem(), "avelo devmode: processo morto: contexto cancelado: a");
  EXPECT_TRUE(os::eh(erro, os::ErrCancelado));
}

TEST(Rodar, NetoQueSeguraOTuboNaoPrende) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  // The background sleep inherits the output pipe and holds it open for 4 s after the script ends.
  // Waiting for end of file would therefore break the 2 s bound below.
  ex.Avelo = roteiro(pasta, "sleep 4 & echo feito");
  auto t0 = std::chrono::steady_clock::now();
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"install"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(erro) << erro.mensagem();
  EXPECT_EQ(saida, "feito\n");
}

TEST(Rodar, FerramentaAusente) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  ex.Avelo = (pasta / "nao-existe").string();
  bool depois = false;
  ex.Depois = [&](const os::Processo&) { depois = true; };
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"list"});
  ASSERT_TRUE(erro);
  // The reason after "exec: " comes from the system, so just the start and the end are compared.
  // The end is a bare ": " because there was no output line to quote.
  EXPECT_EQ(erro.mensagem().rfind("avelo list: exec: ", 0), 0u) << erro.mensagem();
  EXPECT_EQ(erro.mensagem().substr(erro.mensagem().size() - 2), ": ");
  EXPECT_TRUE(saida.empty());
  EXPECT_FALSE(depois);
}

TEST(Rodar, SaidaGuardaSoOUltimoMiB) {
  teste::PastaTemp pasta;
  vimbo::ExecutorReal ex;
  // 3 MiB of chatter, then the lines that matter.
  ex.Avelo = roteiro(pasta, "yes 'linha de conversa fiada á' | head -c 3145728; echo; echo 'falha: fim' >&2; exit 1");
  auto [saida, erro] = ex.Rodar(os::Contexto::fundo(), {"image"});
  EXPECT_LE(saida.size(), vimbo::LimiteSaida);
  // Moving the start of the tail to a character boundary drops at most 3 continuation bytes, so
  // the size stays above the limit less 4.
  EXPECT_GT(saida.size(), vimbo::LimiteSaida - 4);
  // Twelve bytes: a line feed, the ten of "falha: fim" and another line feed.
  EXPECT_EQ(saida.substr(saida.size() - 12), "\nfalha: fim\n");
  // The kept tail never starts inside a character.
  EXPECT_NE(static_cast<unsigned char>(saida[0]) & 0xC0, 0x80);
  EXPECT_EQ(erro.mensagem(), "avelo image: código de saída 1: falha: fim");
}

}  // namespace
