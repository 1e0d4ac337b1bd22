/*
 * Runs the installed program as a real process and checks it from outside: over HTTP, by its files
 * and exit status, and by the calls that fake browsers record. The cases cover a first start, a
 * second instance, the fallback to the default opener, a failed bind and log rotation. The program
 * listens on one fixed port, so each test needs either that port free or a private network, and is
 * skipped otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "quiral_instalado.hpp"
#include "rede_privada.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A macro, so that the skip ends the test that calls it.
#define EXIGIR_PORTA()                                                                              \
  do {                                                                                              \
    if (!teste::redePrivada() && !teste::portaLivre(47821)) GTEST_SKIP() << "127.0.0.1:47821 ocupada"; \
  } while (0)

// Polls f every 20 ms until it holds or limite has passed; the last call after the deadline still
// counts a condition met during the final sleep.
bool esperarAte(std::function<bool()> f, std::chrono::milliseconds limite = 5s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

}  // namespace

TEST(Inicio, EstadoInicialEArquivosCriados) {
  EXIGIR_PORTA();
  teste::QuiralInstalado q;
  q.ambiente["QUIRAL_SEM_JANELA"] = "1";
  q.iniciarEEsperar();
  auto [r, e] = q.get("/estado");
  ASSERT_FALSE(e);
  // Keys sorted, a line feed at the end; the tunnel keeper may have reported already.
  const std::string inicio = "{\"detalhe\":\"\",\"fase\":\"sem_quillo\",\"pronto\":false,\"servicos\":{";
  const std::string fim = "},\"tem_ipa\":false,\"udid\":\"\"}\n";
  // Ensures that beginning and end do not overlap, so the unsigned subtraction for the middle part
  // cannot wrap around.
  ASSERT_GE(r.corpo.size(), inicio.size() + fim.size());
  EXPECT_EQ(r.corpo.substr(0, inicio.size()), inicio);
  EXPECT_EQ(r.corpo.substr(r.corpo.size() - fim.size()), fim);
  std::string servicos = r.corpo.substr(inicio.size(), r.corpo.size() - inicio.size() - fim.size());
  // rfind with position 0 matches only at the start, so this asks whether the tunnel's entry comes
  // first.
  EXPECT_TRUE(servicos.empty() || servicos.rfind("\"tunel\":", 0) == 0) << servicos;
  EXPECT_EQ(r.cabecalhos.obter("Content-Type"), "application/json");
  EXPECT_EQ(r.cabecalhos.obter("Cache-Control"), "no-store");
  EXPECT_TRUE(fs::is_directory(q.dados() / "pareamento"));
  EXPECT_TRUE(fs::is_directory(q.dados() / "imagens"));
  EXPECT_TRUE(fs::exists(q.dados() / "config.json"));
  std::string log = teste::lerArquivo(q.dados() / "quiral.log");
  EXPECT_NE(log.find("Brasca Quiral no ar em 127.0.0.1:47821 (dados em " + q.dados().string() + ")"), std::string::npos)
      << log;

  // A package dropped beside the program counts at once; an empty one doesn't.
  teste::escreverArquivo(q.dados() / "BrascaQuiral.ipa", "");
  EXPECT_NE(q.get("/estado").first.corpo.find("\"tem_ipa\":false"), std::string::npos);
  teste::escreverArquivo(q.programa() / "BrascaQuiral.ipa", "PK\x03\x04");
  EXPECT_NE(q.get("/estado").first.corpo.find("\"tem_ipa\":true"), std::string::npos);
  // The removal shows at the next request, because the lookup is repeated for each one.
  fs::remove(q.programa() / "BrascaQuiral.ipa");
  EXPECT_NE(q.get("/estado").first.corpo.find("\"tem_ipa\":false"), std::string::npos);

  auto [pagina, ep] = q.get("/");
  ASSERT_FALSE(ep);
  EXPECT_EQ(pagina.status, 200);
  EXPECT_NE(pagina.corpo.find("<title>Brasca Quiral</title>"), std::string::npos);
  EXPECT_EQ(q.get("/nada").first.status, 404);
}

TEST(Inicio, SegundaInstanciaSaiComZeroSemTocarLogNemConfig) {
  EXIGIR_PORTA();
  teste::QuiralInstalado q;
  // A fake browser that exits with 0 and records its arguments, so an opened window can be told
  // from none.
  q.programaFalso("chromium", 0);
  q.ambiente["QUIRAL_SEM_JANELA"] = "sim";
  q.iniciarEEsperar();
  auto log = q.dados() / "quiral.log";
  auto cfg = q.dados() / "config.json";
  fs::remove(cfg);  // a second instance that read the configuration would seed it again
  // The running instance keeps logging (its tunnel keeper); a second one that
  // opened the log would add its own start line.
  auto linhasDeInicio = [&] {
    std::string texto = teste::lerArquivo(log);
    size_t n = 0;
    for (size_t i = texto.find("Brasca Quiral no ar"); i != std::string::npos; i = texto.find("Brasca Quiral no ar", i + 1))
      ++n;
    return n;
  };
  ASSERT_EQ(linhasDeInicio(), 1u);

  // The first instance still holds the port, so this run ends by itself; an empty error means exit
  // status 0.
  EXPECT_FALSE(q.rodarAteOFim());
  EXPECT_EQ(linhasDeInicio(), 1u);
  EXPECT_FALSE(fs::exists(cfg));
  EXPECT_EQ(q.chamadas("chromium"), "");  // no window with QUIRAL_SEM_JANELA set

  // Set to the empty text it behaves as unset: the running panel is opened.
  q.ambiente["QUIRAL_SEM_JANELA"] = "";
  EXPECT_FALSE(q.rodarAteOFim());
  std::string esperado = "--app=http://127.0.0.1:47821 --start-fullscreen --new-window";
  // Only the beginning is compared, since --no-sandbox follows when the test runs as root.
  EXPECT_EQ(q.chamadas("chromium").substr(0, esperado.size()), esperado);
  EXPECT_EQ(linhasDeInicio(), 1u);
}

TEST(Inicio, NavegadorQueFalhaCaiNoAbridorPadrao) {
  EXIGIR_PORTA();
  teste::QuiralInstalado q;
  // Exiting with 1 inside abrirJanela's three-second wait counts as a failed browser and leads to
  // xdg-open.
  q.programaFalso("chromium", 1);
  q.programaFalso("xdg-open", 0);
  q.ambiente["QUIRAL_SEM_JANELA"] = "";
  q.iniciarEEsperar();
  // The first instance opens its own window 300 ms after start.
  EXPECT_TRUE(esperarAte([&] { return !q.chamadas("xdg-open").empty(); }));
  EXPECT_NE(q.chamadas("chromium").find("--app=http://127.0.0.1:47821"), std::string::npos);
  EXPECT_EQ(q.chamadas("xdg-open"), "http://127.0.0.1:47821\n");
}

TEST(Inicio, FalhaDeBindQueNaoEOutraInstanciaSaiComErro) {
  if (!teste::redePrivada()) GTEST_SKIP() << "precisa de uma rede privada (root)";
  teste::QuiralInstalado q;
  q.ambiente["QUIRAL_SEM_JANELA"] = "1";
  // A network namespace whose loopback has lost 127.0.0.1.
  os::Comando c;
  c.programa = "unshare";
  // The path after the script becomes $0, and exec replaces the shell, so the exit status seen is
  // the program's own. With the address gone, the bind fails for a reason other than an address in
  // use, which leads executar to status 1.
  c.args = {"-n", "sh", "-c", "ip link set lo up && ip addr del 127.0.0.1/8 dev lo && exec \"$0\"",
            (q.programa() / "quiral").string()};
  c.saida = os::Saida::capturar();
  // The process is started directly and not through q, so its cache folder, window switch and a
  // PATH with the system tools are given here.
  c.ambienteExtra = {{"XDG_CACHE_HOME", (q.raiz() / "cache").string()}, {"QUIRAL_SEM_JANELA", "1"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  auto [p, e] = os::Processo::iniciar(c);
  ASSERT_FALSE(e) << e.mensagem();
  std::string saida;
  // The limit keeps the test from hanging should the program start serving after all.
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 10s);
  os::Erro fim = p->esperar(ctx, [&](std::string_view s) { saida.append(s); });
  EXPECT_EQ(fim.mensagem(), "código de saída 1");
  // The bind comes before abrirLog, so the message is looked for in the captured output and not in
  // quiral.log.
  EXPECT_NE(saida.find("listen tcp 127.0.0.1:47821: "), std::string::npos) << saida;
}

TEST(Inicio, RotacaoDoLogAcimaDe5MiB) {
  EXIGIR_PORTA();
  // One byte decides: 5 × 1024 × 1024 = 5242880 stays in place, 5242881 is moved.
  for (auto [tamanho, move] : {std::pair<size_t, bool>{5242880, false}, {5242881, true}}) {
    SCOPED_TRACE(tamanho);
    teste::QuiralInstalado q;
    q.ambiente["QUIRAL_SEM_JANELA"] = "1";
    fs::create_directories(q.dados());
    teste::escreverArquivo(q.dados() / "quiral.log", std::string(tamanho, 'x'));
    // With an older rotated log present, the first size shows that it is left alone and the second
    // that the rename replaces it.
    teste::escreverArquivo(q.dados() / "quiral.log.old", "velho");
    q.iniciarEEsperar();
    // Stopped before measuring, so the running program no longer adds lines during the checks.
    q.matar();
    auto novo = fs::file_size(q.dados() / "quiral.log");
    if (move) {
      EXPECT_EQ(fs::file_size(q.dados() / "quiral.log.old"), tamanho);
      // After the move the new log holds just the lines since this start, far fewer than the old
      // content.
      EXPECT_LT(novo, 4096u);
    } else {
      EXPECT_EQ(teste::lerArquivo(q.dados() / "quiral.log.old"), "velho");
      // Larger than before because the start line was appended to the kept log.
      EXPECT_GT(novo, tamanho);
    }
  }
}
