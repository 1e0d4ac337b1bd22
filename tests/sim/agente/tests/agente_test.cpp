/*
 * Runs the real agent program through Simulador and checks what a client sees of it: the JPEG
 * frames of the stream, the answers to HTTP requests, the journal, and how the process ends. The
 * stream tests open a session, change its settings over HTTP and read parts with LeitorQuadros
 * while the agent keeps sending. One test needs no agent and reads jpegCinza's output back with
 * TurboJPEG. The helpers for requests and sessions are shared by the tests, but each test starts
 * its own agent, so no state passes from one to another.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <turbojpeg.h>

#include "jpeg_simples.hpp"
#include "pasta_temp.hpp"
#include "rede_privada.hpp"
#include "simulador.hpp"

using namespace std::chrono_literals;
using agente_teste::LeitorQuadros;
using agente_teste::Simulador;
using nlohmann::json;

namespace {

std::filesystem::path programa() { return teste::programa("tests/sim/agente/agente"); }

// The size comes from the header alone; valido is set only once all the pixels have decoded too.
struct Jpeg {
  int largura = 0, altura = 0;
  bool valido = false;
};

// Decodes the whole picture, so a broken frame fails here.
Jpeg decodificar(const std::string& dados) {
  Jpeg j;
  tjhandle h = tjInitDecompress();
  int sub = 0, cores = 0;
  auto* p = reinterpret_cast<const unsigned char*>(dados.data());
  if (tjDecompressHeader3(h, p, dados.size(), &j.largura, &j.altura, &sub, &cores) == 0) {
    std::vector<unsigned char> rgb(static_cast<size_t>(j.largura) * j.altura * 3);
    j.valido = tjDecompress2(h, p, dados.size(), rgb.data(), j.largura, 0, j.altura, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return j;
}

// The Windows build's own encoder, read back by libjpeg-turbo: every size
// (edge blocks included) and quality decodes to the grey level drawn.
TEST(JpegSimples, LibjpegLeOTamanhoEOTomDoQuadro) {
  struct Caso {
    int largura, altura, qualidade;
    double erroMaximo;  // mean absolute error per pixel
  };
  // The sizes reach the edge cases: a single pixel, sides that are no multiple of 8, and whole
  // blocks. The allowed error follows the quality, from 1.5 grey levels at quality 100 up to 40 at
  // quality 1.
  for (auto c : {Caso{1, 1, 25, 2}, Caso{7, 13, 1, 40}, Caso{195, 422, 25, 12}, Caso{64, 64, 100, 1.5}}) {
    std::string rgb(static_cast<size_t>(c.largura) * c.altura * 3, '\0');
    for (int i = 0; i < c.largura * c.altura; ++i) {
      int x = i % c.largura, y = i / c.largura;
      // Red rises from left to right and green from top to bottom, each reaching 255 on its last
      // pixel, while blue is a checkerboard of 4-pixel squares. max(1, ...) avoids dividing by
      // zero for a side of one pixel.
      rgb[3 * i] = static_cast<char>(x * 255 / std::max(1, c.largura - 1));
      rgb[3 * i + 1] = static_cast<char>(y * 255 / std::max(1, c.altura - 1));
      rgb[3 * i + 2] = static_cast<char>(((x / 4 + y / 4) % 2) * 200);
    }
    std::string jpeg = agente::jpegCinza(rgb, c.largura, c.altura, c.qualidade);
    tjhandle h = tjInitDecompress();
    int l = 0, a = 0, sub = 0, cores = 0;
    auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
    ASSERT_EQ(tjDecompressHeader3(h, p, jpeg.size(), &l, &a, &sub, &cores), 0) << c.largura << "x" << c.altura;
    EXPECT_EQ(l, c.largura);
    EXPECT_EQ(a, c.altura);
    EXPECT_EQ(cores, TJCS_GRAY);
    std::vector<unsigned char> cinza(static_cast<size_t>(l) * a);
    ASSERT_EQ(tjDecompress2(h, p, jpeg.size(), cinza.data(), l, 0, a, TJPF_GRAY, 0), 0) << tjGetErrorStr2(h);
    tjDestroy(h);
    double erro = 0;
    for (int i = 0; i < l * a; ++i) {
      auto* px = reinterpret_cast<const unsigned char*>(&rgb[3 * i]);
      // These are the luma weights JPEG uses to turn RGB into grey, so what remains is the loss of
      // the encoding itself.
      erro += std::abs(0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2] - cinza[i]);
    }
    EXPECT_LE(erro / (l * a), c.erroMaximo) << c.largura << "x" << c.altura << " q" << c.qualidade;
  }
}

// A null corpo sends no body at all, which is not the same as an empty JSON object.
std::pair<http::RespostaCliente, os::Erro> pedir(const Simulador& s, const std::string& metodo, const std::string& caminho,
                                                 const json& corpo = nullptr) {
  http::Cliente c(5s);
  http::Pedido p;
  p.metodo = metodo;
  p.url = s.urlHttp() + caminho;
  p.cabecalhos.definir("Content-Type", "application/json");
  if (!corpo.is_null()) {
    p.corpo = corpo.dump();
    p.comCorpo = true;
  }
  return c.fazer(os::Contexto::fundo(), p);
}

std::string novaSessao(const Simulador& s) {
  auto [r, e] = pedir(s, "POST", "/session", {{"capabilities", {{"alwaysMatch", json::object()}}}});
  EXPECT_FALSE(e);
  return json::parse(r.corpo)["Value"]["SessionId"];
}

// An ASSERT in a helper returns from the helper only: the calling test is marked as failed but
// still runs on.
void ajustar(const Simulador& s, const std::string& id, int fps, int escala, int qualidade) {
  auto [r, e] = pedir(s, "POST", "/session/" + id + "/appium/settings",
                      {{"settings",
                        {{"mjpegServerFramerate", fps},
                         {"mjpegScalingFactor", escala},
                         {"mjpegServerScreenshotQuality", qualidade}}}});
  ASSERT_FALSE(e);
  ASSERT_EQ(r.status, 200) << r.corpo;
}

// The state letter stands two places after the closing parenthesis of the name, as in "12 (agente)
// S 1". The search runs from the end because the name may itself hold parentheses. A zombie (Z)
// counts as dead: it has ended and only waits to be collected.
bool vivo(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string tudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (tudo.empty()) return false;
  auto fecha = tudo.rfind(')');
  return fecha != std::string::npos && fecha + 2 < tudo.size() && tudo[fecha + 2] != 'Z';
}

}  // namespace

// Follows one stream through a change of settings. The screen is 390 x 844 points at density 2,
// hence 780 x 1688 pixels, so 50 % gives 390 x 844 and 25 % gives 195 x 422.
TEST(Tela, QuadrosSaoJpegDoTamanhoEscaladoESeguemOsAjustes) {
  Simulador s(programa(), {{"tela", {{"largura", 390}, {"altura", 844}}}, {"densidade", 2}});
  auto id = novaSessao(s);
  ajustar(s, id, 30, 50, 60);
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 20s);
  auto [leitor, e] = agente_teste::abrirTela(ctx, s.urlTela());
  ASSERT_FALSE(e) << e.mensagem();

  LeitorQuadros::Parte p;
  uint64_t ultimo = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(leitor->proximo(p));
    auto j = decodificar(p.jpeg);
    EXPECT_TRUE(j.valido);
    EXPECT_EQ(j.largura, 390);  // 780 x 1688 pixels at 50 %
    EXPECT_EQ(j.altura, 844);
    // The counter must rise but may skip numbers, since periods can be dropped.
    EXPECT_GT(p.numero, ultimo);
    EXPECT_GT(p.criadoUs, 0);
    EXPECT_GE(p.recebidoUs, p.criadoUs);
    ultimo = p.numero;
  }
  size_t tamanhoAlta = p.jpeg.size();

  // A new scale, quality and rate reach the running stream.
  ajustar(s, id, 5, 25, 5);
  bool mudou = false;
  // Frames made before the change may still be on their way, so up to ten parts are read before
  // the new size is required.
  for (int i = 0; i < 10 && !mudou; ++i) {
    ASSERT_TRUE(leitor->proximo(p));
    auto j = decodificar(p.jpeg);
    ASSERT_TRUE(j.valido);
    mudou = j.largura == 195 && j.altura == 422;
  }
  ASSERT_TRUE(mudou);
  std::vector<LeitorQuadros::Parte> lentos;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(leitor->proximo(p));
    EXPECT_EQ(decodificar(p.jpeg).largura, 195);
    lentos.push_back(p);
  }
  // A quarter of the pixels at quality 5 is far smaller.
  EXPECT_LT(lentos.back().jpeg.size() * 3, tamanhoAlta);
  // 5 frames a second: about 200 ms apart (loose: the machine may be busy).
  double media = static_cast<double>(lentos.back().criadoUs - lentos.front().criadoUs) / 3 / 1000;
  // Four frames span three gaps, hence the division by 3; the one by 1000 turns microseconds into
  // milliseconds.
  EXPECT_GT(media, 150);
  EXPECT_LT(media, 400);

  // The client leaves: the agent ends that stream and notes it.
  leitor->fechar();
  std::vector<json> fim;
  // The journal line of a stream is written when the stream ends, not when it opens, so wait up to
  // about 2 s for it.
  for (int i = 0; i < 200 && fim.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    fim = s.diario("/");
  }
  ASSERT_EQ(fim.size(), 1u);
  // At least ten parts were read by now: five, then one or more until the size changed, then four.
  EXPECT_GE(fim[0]["quadros"].get<int>(), 9);
  EXPECT_GT(fim[0]["fim_us"].get<int64_t>(), fim[0]["inicio_us"].get<int64_t>());
  // And still serves.
  auto [r, e2] = pedir(s, "GET", "/status");
  ASSERT_FALSE(e2);
  EXPECT_EQ(r.status, 200);
}

TEST(Tela, ClienteLentoPerdeQuadrosEOContadorSalta) {
  // Frames of noise (about 1.5 MB each) fill the socket buffers quickly, so
  // a reader that pauses holds the sender up, and the periods it missed are
  // dropped instead of being sent late.
  Simulador s(programa(), {{"tela", {{"largura", 640}, {"altura", 800}}}, {"ruido", true}});
  ajustar(s, novaSessao(s), 30, 100, 100);
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 30s);
  auto [leitor, e] = agente_teste::abrirTela(ctx, s.urlTela());
  ASSERT_FALSE(e);
  LeitorQuadros::Parte p;
  ASSERT_TRUE(leitor->proximo(p));
  EXPECT_TRUE(decodificar(p.jpeg).valido);
  // At 30 frames a second this pause covers about 45 periods, more than the buffers can take at
  // this frame size.
  std::this_thread::sleep_for(1500ms);
  uint64_t anterior = p.numero, salto = 0, lidos = 0;
  // The first parts read now may have been buffered before the pause, with numbers in sequence. So
  // the largest jump over twenty parts is kept; a jump above 1 means a number was skipped.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(leitor->proximo(p));
    salto = std::max(salto, p.numero - anterior);
    anterior = p.numero;
    ++lidos;
  }
  EXPECT_GT(salto, 1u);
  leitor->fechar();
  std::vector<json> fim;
  for (int i = 0; i < 300 && fim.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    fim = s.diario("/");
  }
  ASSERT_EQ(fim.size(), 1u);
  EXPECT_GT(fim[0]["descartados"].get<int>(), 0);
}

// A stop must cut short both an open stream and a request that the scenario holds back for 30 s.
TEST(Agente, SigtermParaComFluxoEPedidoPendentes) {
  Simulador s(programa(), {{"atrasos_ms", {{"/status", 30000}}}});
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), 20s);
  auto [leitor, e] = agente_teste::abrirTela(ctx, s.urlTela());
  ASSERT_FALSE(e);
  LeitorQuadros::Parte p;
  ASSERT_TRUE(leitor->proximo(p));
  std::thread pendente([&] { pedir(s, "GET", "/status"); });
  // Gives the request time to reach the agent, so it is pending when the stop comes.
  std::this_thread::sleep_for(100ms);
  auto inicio = std::chrono::steady_clock::now();
  auto erro = s.parar();
  EXPECT_FALSE(erro) << erro.mensagem();  // exit status 0
  // Well under the 30 s delay and the 5 s that parar allows, so the agent cannot have waited for
  // the request to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);
  // The thread uses s by reference and must end before s is destroyed.
  pendente.join();
  // Parts already received can still be read; the loop ends when proximo reports the end of the
  // stream.
  while (leitor->proximo(p)) {
  }
}

// The shell starts the agent in the background, prints its pid ($!) and ends after half a second.
// That pause lets the agent set its parent-death signal before its parent goes; the shell never
// stops it itself.
TEST(Agente, MorreQuandoOPaiMorre) {
  teste::PastaTemp pasta;
  int porta1 = agente_teste::portaLivre(), porta2 = agente_teste::portaLivre();
  os::Comando c;
  c.programa = "/bin/sh";
  // The agent prints its ports on standard error: keep them out of the pid.
  c.args = {"-c", "\"$0\" --http 127.0.0.1:$1 --tela 127.0.0.1:$2 2>/dev/null & echo $!; sleep 0.5", programa().string(),
            std::to_string(porta1), std::to_string(porta2)};
  c.saida = os::Saida::capturar();
  auto [proc, e] = os::Processo::iniciar(c);
  ASSERT_FALSE(e);
  std::string saida;
  auto erro = proc->esperar(os::Contexto::fundo(), [&](std::string_view v) { saida += v; });
  ASSERT_FALSE(erro) << erro.mensagem();
  int pid = std::stoi(saida);
  bool morreu = false;
  for (int i = 0; i < 300 && !morreu; ++i) {
    // The signal arrives on its own time, so poll for up to about 3 s.
    morreu = !vivo(pid);
    if (!morreu) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(morreu);
  EXPECT_TRUE(teste::portaLivre(porta1));
}

// Each case changes one thing in a valid request, so a refusal can be traced to that detail.
// Points count from zero: on a 390 x 844 screen, 389,843 is the last one and x = 390 is already
// outside.
TEST(Agente, RotasRecusamFormasErradas) {
  Simulador s(programa(), {{"tela", {{"largura", 390}, {"altura", 844}}}});
  auto id = novaSessao(s);
  // Wraps the steps of one finger in the W3C actions form the route expects.
  auto acoes = [](json itens) {
    return json{{"actions",
                 {{{"type", "pointer"}, {"id", "dedo1"}, {"parameters", {{"pointerType", "touch"}}}, {"actions", itens}}}}};
  };
  json bom = json::parse(R"([{"type":"pointerMove","duration":0,"x":389,"y":843},{"type":"pointerDown","button":0},
                             {"type":"pause","duration":60},{"type":"pointerUp","button":0}])");
  struct Caso {
    std::string nome, caminho;
    json corpo;
    int status;
  } casos[] = {
      {"toque no último ponto", "/actions", acoes(bom), 200},
      {"fora da tela", "/actions", acoes(json::parse(R"([{"type":"pointerMove","duration":0,"x":390,"y":10},
          {"type":"pointerDown","button":0},{"type":"pause","duration":60},{"type":"pointerUp","button":0}])")), 400},
      {"número não inteiro", "/actions", acoes(json::parse(R"([{"type":"pointerMove","duration":0,"x":1.5,"y":10},
          {"type":"pointerDown","button":0},{"type":"pause","duration":60},{"type":"pointerUp","button":0}])")), 400},
      {"mouse em vez de toque", "/actions",
       json{{"actions", {{{"type", "pointer"}, {"id", "m"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", bom}}}}},
       400},
      {"sem soltar", "/actions", acoes(json(bom.begin(), bom.end() - 1)), 400},
      {"teclas de vários caracteres", "/wda/keys", {{"value", {"ab"}}, {"frequency", 60}}, 400},
      {"teclas", "/wda/keys", {{"value", {"a"}}, {"frequency", 60}}, 200},
      {"ajuste não inteiro", "/appium/settings", {{"settings", {{"mjpegScalingFactor", "50"}}}}, 400},
      {"rota desconhecida", "/nada", json::object(), 404},
  };
  for (auto& c : casos) {
    auto [r, e] = pedir(s, "POST", "/session/" + id + c.caminho, c.corpo);
    ASSERT_FALSE(e);
    EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.corpo;
    // Both an unknown route and an unknown session answer 404, so the text must tell them apart:
    // the session is valid here and must not be blamed.
    if (c.status == 404) {
      EXPECT_EQ(r.corpo.find("invalid session"), std::string::npos) << c.nome;
    }
  }
  // The reverse case: a known route and a valid body, but a session that was never opened.
  auto [r, e] = pedir(s, "POST", "/session/outra/actions", acoes(bom));
  ASSERT_FALSE(e);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.corpo.find("invalid session"), std::string::npos);
}
