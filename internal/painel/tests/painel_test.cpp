/*
 * Exercises the panel's HTTP routes from the outside: requests go over a local connection to a
 * server that runs the panel's handler, and a fake phone records what the handler asked of it. The
 * fixture joins the fake, the panel and the server, and supplies the two callbacks, one for paths
 * the panel leaves to others and one that consumes an uploaded package. A test typically sets an
 * error or a limit, sends a request, then checks the status, the text and what the fake or the
 * callback recorded. Hosts must be filled in before the first request, because a request whose
 * Host is not listed is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <mutex>
#include <thread>

#include "painel/painel.hpp"
#include "servidor_teste.hpp"
#include "upload_cru.hpp"
#include "wda/wda.hpp"

namespace {

using nlohmann::json;

// Records every call; each method's answer can be set.
struct TelefoneFalso : painel::Telefone {
  std::mutex mu;
  // Method names in call order, with the app id added for AbrirApp; anotar appends to it under mu.
  std::vector<std::string> chamadas;
  std::vector<json> acoes;
  std::vector<std::string> textos;
  std::vector<std::vector<std::string>> botoes;
  std::vector<std::string> apps;
  // The expected coordinates in the tests follow from this size: the middle of the screen is 195,
  // 422.
  controle::Tamanho tela{390, 844};
  // An empty error means success, so the fake works until a test sets one of these.
  os::Erro erroTamanho, erroAcoes, erroDigitar, erroInicio, erroBotao;
  // Of the two ids the fixture gives the panel, only the second is here, so opening the first one
  // fails and the fallback is exercised.
  std::set<std::string> appsInstaladas = {"net.whatsapp.WhatsApp"};

  void anotar(const std::string& c) {
    std::lock_guard<std::mutex> l(mu);
    chamadas.push_back(c);
  }
  os::Erro AbrirApp(const std::string& id) override {
    anotar("AbrirApp " + id);
    // Recorded before the check, so apps lists the attempts, including those that fail.
    apps.push_back(id);
    if (!appsInstaladas.count(id)) return os::Erro::novo("app ausente: " + id);
    return {};
  }
  os::Erro Acoes(const json& a) override {
    anotar("Acoes");
    acoes.push_back(a);
    return erroAcoes;
  }
  os::Erro Digitar(std::string_view t) override {
    anotar("Digitar");
    // Copied into an owned string, since the view may not outlive the call. It is recorded even
    // when erroDigitar makes the call fail.
    textos.emplace_back(t);
    return erroDigitar;
  }
  os::Erro Inicio() override {
    anotar("Inicio");
    return erroInicio;
  }
  std::pair<controle::Tamanho, os::Erro> Tamanho() override {
    anotar("Tamanho");
    if (erroTamanho) return {{}, erroTamanho};
    return {tela, {}};
  }
  os::Erro TocarBotao(const std::vector<std::string>& nomes) override {
    anotar("TocarBotao");
    botoes.push_back(nomes);
    return erroBotao;
  }
};

class Rotas : public ::testing::Test {
 protected:
  // The id list has a blank entry in the middle on purpose, to show that it is skipped. The
  // callbacks capture this, so the fixture must stay alive as long as the server can call them.
  Rotas()
      : painel_(tel, "net.whatsapp.WhatsAppSMB, ,net.whatsapp.WhatsApp",
                [this](http::Requisicao& q, http::Resposta& r) {
                  restoVisto = q.caminho;
                  r.escrever(200, "resto");
                },
                [this](painel::Leitor& l) { return receber(l); }),
        srv_(painel_.manipulador()) {
    // The port is known only once srv_ has been built, so the permitted hosts are filled in here
    // and not in the initializer list.
    std::string p = std::to_string(srv_.porta());
    painel_.hosts = {"127.0.0.1:" + p, "localhost:" + p};
  }

  // Plays the taker of an uploaded package: reads the stream to its end and keeps the bytes for
  // comparison. A read error goes back to the panel unchanged and is also kept in erroLeitura,
  // because the HTTP answer alone does not show its kind.
  os::Erro receber(painel::Leitor& l) {
    recebido.clear();
    char buf[65536];
    for (;;) {
      auto [n, e] = l(buf, sizeof buf);
      // Appended before the error check, so bytes delivered together with an error would still be
      // seen.
      recebido.append(buf, n);
      if (e) {
        erroLeitura = e;
        return e;
      }
      if (n == 0) break;
    }
    // Reached only when the stream ended without an error, so recebidos counts complete packages,
    // even if erroReceber then makes the callback fail.
    ++recebidos;
    return erroReceber;
  }

  http::RespostaCliente fazer(const std::string& metodo, const std::string& caminho, const std::string& corpo = "",
                              std::vector<std::pair<std::string, std::string>> cabecalhos = {}) {
    http::Cliente c(std::chrono::seconds(20));
    http::Pedido p;
    p.metodo = metodo;
    p.url = srv_.url(caminho);
    p.corpo = corpo;
    // A POST is marked as having a body even when corpo is empty, which the tests with an empty
    // body need.
    p.comCorpo = metodo == "POST";
    p.cabecalhos.definir("Content-Type", "application/json");
    // Set after the default, so that a test can put its own Content-Type in place of JSON, as the
    // uploads do.
    for (auto& [k, v] : cabecalhos) p.cabecalhos.definir(k, v);
    auto [r, e] = c.fazer(os::Contexto::fundo(), p);
    EXPECT_FALSE(e) << e.mensagem();
    return r;
  }

  TelefoneFalso tel;
  std::string restoVisto;
  std::string recebido;
  int recebidos = 0;
  os::Erro erroReceber, erroLeitura;
  // The order of these two matters: srv_ is built from painel_'s handler, and members are
  // destroyed in reverse, so the server goes away before the panel, and the panel before the fake
  // phone it was given.
  painel::Painel painel_;
  teste::ServidorLocal srv_;
};

TEST_F(Rotas, MetodoOrigemHostECaminho) {
  std::string p = std::to_string(srv_.porta());
  struct Caso {
    std::string metodo, caminho;
    std::vector<std::pair<std::string, std::string>> cabecalhos;
    int status;
    std::string corpo;
  } casos[] = {
      {"GET", "/api/botao", {}, 405, "só POST\n"},
      {"PUT", "/api/gesto", {}, 405, "só POST\n"},
      {"POST", "/api/nada", {}, 404, "404 page not found\n"},
      {"POST", "/api/", {}, 404, "404 page not found\n"},
      {"POST", "/api/botao", {{"Origin", "http://exemplo.com"}}, 403, "origem bloqueada\n"},
      {"POST", "/api/botao", {{"Origin", "null"}}, 403, "origem bloqueada\n"},
      {"POST", "/api/botao", {{"Origin", "http://127.0.0.1.exemplo.com"}}, 403, "origem bloqueada\n"},
      {"POST", "/api/botao", {{"Origin", "http://localhost.:47821"}}, 403, "origem bloqueada\n"},
      {"POST", "/api/botao", {{"Origin", "http://[::1]:47821"}}, 403, "origem bloqueada\n"},
      {"POST", "/api/botao", {{"Origin", "http://localhost:abc"}}, 403, "origem bloqueada\n"},
      {"POST", "/api/botao", {{"Origin", "http://localhost:5173"}}, 204, ""},
      {"POST", "/api/botao", {{"Origin", "http://127.0.0.1"}}, 204, ""},
      {"POST", "/api/botao", {{"Origin", "https://127.0.0.1:47821/x"}}, 204, ""},
      {"POST", "/api/botao", {{"Origin", ""}}, 204, ""},
      // Host names that merely resolve here are refused everywhere.
      {"POST", "/api/botao", {{"Host", "exemplo.com:" + p}}, 403, "host bloqueado\n"},
      {"GET", "/", {{"Host", "exemplo.com:" + p}}, 403, "host bloqueado\n"},
      {"GET", "/tela", {{"Host", "exemplo.com"}}, 403, "host bloqueado\n"},
      {"GET", "/estado", {{"Host", "127.0.0.1"}}, 403, "host bloqueado\n"},
      {"GET", "/estado", {{"Host", "127.0.0.1:1" + p}}, 403, "host bloqueado\n"},
      {"GET", "/estado", {{"Host", ""}}, 403, "host bloqueado\n"},
      // An allowed host with anything after it is another host.
      {"GET", "/estado", {{"Host", "127.0.0.1:" + p + ".exemplo.com"}}, 403, "host bloqueado\n"},
      {"GET", "/estado", {{"Host", "localhost:" + p + "x"}}, 403, "host bloqueado\n"},
      {"GET", "/", {{"Host", "localhost:" + p + ":80"}}, 403, "host bloqueado\n"},
      {"GET", "/tela", {{"Host", "localhost:" + p + "/"}}, 403, "host bloqueado\n"},
      {"POST", "/api/botao", {{"Host", "127.0.0.1:" + p + "@exemplo.com"}}, 403, "host bloqueado\n"},
      {"POST", "/api/botao", {{"Host", "127.0.0.1:" + p + " exemplo.com"}}, 403, "host bloqueado\n"},
      {"GET", "/estado", {{"Host", "x127.0.0.1:" + p}}, 403, "host bloqueado\n"},
      {"GET", "/estado", {{"Host", "localhost:" + p}}, 200, "resto"},
      {"GET", "/estado", {{"Host", "LocalHost:" + p}}, 200, "resto"},
      {"GET", "/", {}, 200, "resto"},
      {"GET", "/apix", {}, 200, "resto"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.metodo + " " + c.caminho + (c.cabecalhos.empty() ? "" : " " + c.cabecalhos[0].first + ": " +
                                                                         c.cabecalhos[0].second));
    // Each row sends the same valid button request, so only the method, the path and the headers
    // decide the outcome.
    auto r = fazer(c.metodo, c.caminho, R"({"nome":"inicio"})", c.cabecalhos);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.corpo, c.corpo);
    if (c.status == 405) {
      EXPECT_EQ(r.cabecalhos.obter("Allow"), "POST");
    }
    if (c.status >= 400) {
      EXPECT_EQ(r.cabecalhos.obter("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Only the requests that passed reached the phone.
  EXPECT_EQ(std::count(tel.chamadas.begin(), tel.chamadas.end(), "Inicio"), 4);
}

// Two Host lines are refused whichever comes first: a check of the first
// alone would let the other through to whatever reads the last.
TEST_F(Rotas, DuasLinhasHostRecusadas) {
  std::string bom = "127.0.0.1:" + std::to_string(srv_.porta());
  // The third pair repeats the good host: two equal lines are refused as well, so the rule is
  // about the number of lines and not about a conflict between them.
  for (auto [primeiro, segundo] : {std::pair{bom, std::string("exemplo.com")}, std::pair{std::string("exemplo.com"), bom},
                                   std::pair{bom, bom}}) {
    SCOPED_TRACE(primeiro + " / " + segundo);
    // Written as raw bytes to have full control over the Host lines and their order.
    std::string r = teste::trocaCrua(srv_.porta(), "GET /estado HTTP/1.1\r\nHost: " + primeiro + "\r\nHost: " + segundo +
                                                       "\r\nConnection: close\r\n\r\n");
    // Twelve characters cover the version, a space and the three digits of the status.
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 403") << r;
    EXPECT_NE(r.find("host bloqueado\n"), std::string::npos) << r;
  }
  EXPECT_TRUE(restoVisto.empty());
  // The counterpart: the same request with a single Host line passes, so the refusals above come
  // from the second line.
  std::string r = teste::trocaCrua(srv_.porta(), "GET /estado HTTP/1.1\r\nHost: " + bom + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << r;
}

TEST_F(Rotas, SemRestoE404) {
  painel::Painel p(tel, "", nullptr, nullptr);
  p.hosts = {"127.0.0.1:" + std::to_string(srv_.porta())};
  teste::ServidorLocal s(p.manipulador());
  // Set again after the handler was made, now with the port of the new server. The handler has to
  // see this later value, or the answer below would be 403 and not 404.
  p.hosts = {"127.0.0.1:" + std::to_string(s.porta())};
  http::Cliente c;
  http::Pedido q;
  q.url = s.url("/estado");
  auto [r, e] = c.fazer(os::Contexto::fundo(), q);
  ASSERT_FALSE(e);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.corpo, "404 page not found\n");
}

TEST_F(Rotas, Botoes) {
  // voltar: the back swipe on the phone's screen.
  EXPECT_EQ(fazer("POST", "/api/botao", R"({"nome":"voltar"})").status, 204);
  // Stops the test here if nothing was sent, since the lines below index the first element.
  ASSERT_EQ(tel.acoes.size(), 1u);
  EXPECT_EQ(tel.acoes[0], controle::GestoVoltar({390, 844}));
  auto itens = tel.acoes[0]["actions"][0]["actions"];
  // The swipe starts 2 points from the left edge at half the height, 844 / 2 = 422, and ends
  // further right, at 292 of 390.
  EXPECT_EQ(itens[0]["x"], 2);
  EXPECT_EQ(itens[0]["y"], 422);
  EXPECT_EQ(itens[3]["x"], 292);

  // Key names without regard to case.
  EXPECT_EQ(fazer("POST", "/api/botao", R"({"NOME":"inicio","outro":1})").status, 204);
  EXPECT_EQ(tel.chamadas.back(), "Inicio");

  // whatsapp: the first id that opens, blanks and empty pieces skipped.
  EXPECT_EQ(fazer("POST", "/api/botao", R"({"nome":"whatsapp"})").status, 204);
  // Both ids show up because the fake records attempts: the first is not installed and fails, then
  // the second opens. The blank entry between the commas is not tried.
  EXPECT_EQ(tel.apps, (std::vector<std::string>{"net.whatsapp.WhatsAppSMB", "net.whatsapp.WhatsApp"}));

  // Unknown, empty, missing, of the wrong type or not JSON at all.
  for (std::string corpo : {R"({"nome":"desligar"})", R"({"nome":""})", R"({})", R"({"nome":3})", "isso não",
                            R"(["inicio"])"}) {
    SCOPED_TRACE(corpo);
    auto r = fazer("POST", "/api/botao", corpo);
    EXPECT_EQ(r.status, 400);
    // rfind with position 0 yields 0 only if the text starts with the prefix; what follows it may
    // vary.
    EXPECT_EQ(r.corpo.rfind("pedido inválido", 0), 0u) << r.corpo;
    EXPECT_EQ(r.corpo.back(), '\n');
  }

  // A phone failure is the phone's: 502 with its text.
  tel.erroInicio = os::Erro::novo("wda POST /wda/homescreen: 500 quebrou");
  auto r = fazer("POST", "/api/botao", R"({"nome":"inicio"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "wda POST /wda/homescreen: 500 quebrou\n");
  // The back swipe is computed from the screen size, so a failure to get the size must end the
  // request with that error.
  tel.erroTamanho = os::Erro::novo("sem tamanho");
  r = fazer("POST", "/api/botao", R"({"nome":"voltar"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "sem tamanho\n");
}

TEST_F(Rotas, EnviarSemBotaoDigitaQuebraDeLinha) {
  // The known error is wrapped in another text, so the handler has to recognise it by its identity
  // and not by comparing messages.
  tel.erroBotao = os::Erro::embrulhar("tocar: ", wda::ErrBotaoNaoEncontrado);
  EXPECT_EQ(fazer("POST", "/api/botao", R"({"nome":"enviar"})").status, 204);
  ASSERT_EQ(tel.botoes.size(), 1u);
  // Both labels go in one call, so the choice between the languages is left to the phone side.
  EXPECT_EQ(tel.botoes[0], (std::vector<std::string>{"Enviar", "Send"}));
  EXPECT_EQ(tel.textos, std::vector<std::string>{"\n"});

  // Another failure is returned as it is, and nothing is typed.
  tel.erroBotao = os::Erro::novo("wda POST /element: 500 x");
  auto r = fazer("POST", "/api/botao", R"({"nome":"enviar"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "wda POST /element: 500 x\n");
  // Still the one line break from the first request. Typing after an unrelated failure could send
  // something while the real problem stays hidden.
  EXPECT_EQ(tel.textos.size(), 1u);

  tel.erroBotao = {};
  EXPECT_EQ(fazer("POST", "/api/botao", R"({"nome":"enviar"})").status, 204);
  // With the button found there is no fallback: a line break typed on top of the press would be a
  // second action.
  EXPECT_EQ(tel.textos.size(), 1u);
}

TEST_F(Rotas, WhatsAppNenhumaAbre) {
  tel.appsInstaladas.clear();
  auto r = fazer("POST", "/api/botao", R"({"nome":"whatsapp"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "app ausente: net.whatsapp.WhatsApp\n");  // the last error
  // A list without a usable id gives no error: nothing was tried, so nothing failed.
  EXPECT_FALSE(painel::AbrirPrimeiro(tel, " , ,"));
  EXPECT_FALSE(painel::AbrirPrimeiro(tel, ""));
}

TEST_F(Rotas, Gestos) {
  // Coordinates are fractions of the 390 x 844 screen: 0.5 gives 195 and 422, 0.75 of the height
  // gives 633 and 0.25 gives 211. A fraction of 1 lands on the last point inside, 389 and 843. A
  // move of 0.01 of the width, about 4 points, still counts as a touch. Touches up to 499 ms
  // become a tap of 60 ms; from 500 ms the duration is kept, up to 3000.
  struct Caso {
    std::string corpo;
    int status;
    json esperado;  // the actions sent; null when none
  } casos[] = {
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":120})", 204, controle::AcoesToque(195, 422, 60)},
      {R"({"x1":0,"y1":0,"x2":0.01,"y2":0,"ms":499})", 204, controle::AcoesToque(0, 0, 60)},
      {R"({"x1":1,"y1":1,"x2":1,"y2":1,"ms":500})", 204, controle::AcoesToque(389, 843, 500)},
      // Held 5 s without moving: a hold of 3 s.
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":5000})", 204, controle::AcoesToque(195, 422, 3000)},
      // A drag of 4 s moves in 1.5 s; a quick one in at least 80 ms.
      {R"({"x1":0.5,"y1":0.75,"x2":0.5,"y2":0.25,"ms":4000})", 204, controle::AcoesArrasto(195, 633, 195, 211, 1500)},
      {R"({"x1":0.5,"y1":0.75,"x2":0.5,"y2":0.25,"ms":20})", 204, controle::AcoesArrasto(195, 633, 195, 211, 20)},
      {R"({"X1":0.5,"Y1":0.5,"X2":0.5,"Y2":0.5,"MS":1})", 204, controle::AcoesToque(195, 422, 60)},
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":-30})", 204, controle::AcoesToque(195, 422, 60)},
      {R"({"x1":0.5,"y1":0.5,"x2":1.2,"y2":0.5,"ms":100})", 400, nullptr},
      {R"({"x1":-0.1,"y1":0.5,"x2":0.5,"y2":0.5,"ms":100})", 400, nullptr},
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5})", 400, nullptr},
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"ms":100})", 400, nullptr},
      {R"({"x1":"0.5","y1":0.5,"x2":0.5,"y2":0.5,"ms":100})", 400, nullptr},
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":1.5})", 400, nullptr},
      {R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":null})", 400, nullptr},
      {R"([0.5,0.5,0.5,0.5,100])", 400, nullptr},
      {"", 400, nullptr},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.corpo);
    // Emptied for each row, so that the checks below see only what this request sent.
    tel.acoes.clear();
    auto r = fazer("POST", "/api/gesto", c.corpo);
    EXPECT_EQ(r.status, c.status) << r.corpo;
    // A null expectation marks a row that must be refused with nothing sent to the phone.
    if (c.esperado.is_null()) {
      EXPECT_TRUE(tel.acoes.empty());
      EXPECT_EQ(r.corpo.rfind("pedido inválido", 0), 0u) << r.corpo;
    } else {
      ASSERT_EQ(tel.acoes.size(), 1u);
      EXPECT_EQ(tel.acoes[0], c.esperado);
    }
  }
  // Fractions cannot become points without the screen size, so its failure is reported as the
  // phone's, with 502, though the request itself is valid.
  tel.erroTamanho = os::Erro::novo("wda GET /window/size: 500 x");
  auto r = fazer("POST", "/api/gesto", R"({"x1":0.5,"y1":0.5,"x2":0.5,"y2":0.5,"ms":1})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "wda GET /window/size: 500 x\n");
}

TEST_F(Rotas, Texto) {
  EXPECT_EQ(fazer("POST", "/api/texto", R"({"texto":"olá 👍\n"})").status, 204);
  EXPECT_EQ(fazer("POST", "/api/texto", R"({"Texto":"b"})").status, 204);
  EXPECT_EQ(tel.textos, (std::vector<std::string>{"olá 👍\n", "b"}));
  // Empty does nothing.
  for (std::string corpo : {R"({"texto":""})", R"({})", R"({"texto":null})"}) {
    EXPECT_EQ(fazer("POST", "/api/texto", corpo).status, 204) << corpo;
  }
  // The count stays at 2: the empty, missing and null texts were answered with 204 without a call
  // to the phone.
  EXPECT_EQ(tel.textos.size(), 2u);
  for (std::string corpo : {R"({"texto":5})", "texto", R"("texto")", ""}) {
    SCOPED_TRACE(corpo);
    auto r = fazer("POST", "/api/texto", corpo);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.corpo.rfind("pedido inválido", 0), 0u);
  }
  // A body past the JSON limit is refused without being kept.
  EXPECT_EQ(fazer("POST", "/api/texto", R"({"texto":")" + std::string(2 << 20, 'a') + R"("})").status, 400);
  tel.erroDigitar = os::Erro::novo("wda POST /wda/keys: 500 y");
  auto r = fazer("POST", "/api/texto", R"({"texto":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "wda POST /wda/keys: 500 y\n");
  // Two from the start plus the one that just failed, as the fake records a text before it returns
  // its error. The oversized body added none.
  EXPECT_EQ(tel.textos.size(), 3u);
}

// ---- upload ----

std::string formulario(const std::string& fronteira, const std::string& nomeArquivo, const std::string& conteudo,
                       const std::string& campo = "ipa") {
  // Builds a form of two parts: a plain field first, so that the handler has to pass over a part
  // it does not want, then the file. The file name goes in without escaping, so backslashes stand
  // single on the wire and a quote in it would end the name early.
  return "--" + fronteira + "\r\nContent-Disposition: form-data; name=\"outro\"\r\n\r\nvalor\r\n--" + fronteira +
         "\r\nContent-Disposition: form-data; name=\"" + campo + "\"; filename=\"" + nomeArquivo +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + conteudo + "\r\n--" + fronteira + "--\r\n";
}

// Gives the four signature bytes and then filler, not a real archive; an n below 4 still yields
// those four. The filler repeats every 251 bytes, which does not divide a 64 KiB block, so a lost
// or doubled block would show up as a shifted pattern.
std::string zip(size_t n) {
  std::string s = "PK\x03\x04";
  for (size_t i = 4; i < n; ++i) s += static_cast<char>((i * 131) % 251);
  return s;
}

TEST_F(Rotas, UploadAceitaEMandaOsBytesExatos) {
  const std::string f = "----fronteira123";
  // The content ends in two near misses: a line that starts with two dashes, and the real
  // delimiter without its last digit. A reader that matched only the beginning of a delimiter
  // would cut the content short.
  const std::string conteudo = zip(300000) + "\r\n--quase" + "\r\n------fronteira12";
  // The extension counts in any letter case, and the name may carry a path with either kind of
  // slash.
  for (std::string nome : {"BrascaQuiral.ipa", "C:\\Users\\x\\Downloads\\APP.IPA", "pasta/x.Ipa"}) {
    SCOPED_TRACE(nome);
    auto r = fazer("POST", "/api/ipa", formulario(f, nome, conteudo),
                   {{"Content-Type", "multipart/form-data; boundary=" + f}});
    EXPECT_EQ(r.status, 204) << r.corpo;
    EXPECT_EQ(recebido, conteudo);
  }
  EXPECT_EQ(recebidos, 3);
  // The callback's failure is a 502.
  erroReceber = os::Erro::novo("disco cheio");
  auto r = fazer("POST", "/api/ipa", formulario(f, "a.ipa", conteudo),
                 {{"Content-Type", "multipart/form-data; boundary=" + f}});
  // The package itself was valid and fully read; the failure came from the callback, hence 502 and
  // not 400.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.corpo, "disco cheio\n");
}

TEST_F(Rotas, UploadRecusado) {
  const std::string f = "xYz";
  const std::string tipo = "multipart/form-data; boundary=" + f;
  // In the row with the extension on a folder, the last path element is arquivo, so the .ipa
  // before the backslash does not count. In the row without an end, the headers take fewer than
  // 200 bytes, so the cut at 1100 falls inside the 1000 bytes of content, after the name and the
  // signature have already been accepted.
  struct Caso {
    std::string porque, corpo, contentType;
  } casos[] = {
      {"outra extensão", formulario(f, "BrascaQuiral.zip", zip(100)), tipo},
      {"sem extensão", formulario(f, "ipa", zip(100)), tipo},
      {"extensão numa pasta", formulario(f, "x.ipa\\arquivo", zip(100)), tipo},
      {"outra assinatura", formulario(f, "a.ipa", "PK\x05\x06" + std::string(100, 'x')), tipo},
      {"3 bytes", formulario(f, "a.ipa", "PK\x03"), tipo},
      {"vazio", formulario(f, "a.ipa", ""), tipo},
      {"campo com outro nome", formulario(f, "a.ipa", zip(100), "arquivo"), tipo},
      {"sem o fim", formulario(f, "a.ipa", zip(1000)).substr(0, 1100), tipo},
      {"não é multipart", zip(100), "application/octet-stream"},
      {"sem fronteira", formulario(f, "a.ipa", zip(100)), "multipart/form-data"},
      {"outra fronteira", formulario(f, "a.ipa", zip(100)), "multipart/form-data; boundary=abc"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.porque);
    auto r = fazer("POST", "/api/ipa", c.corpo, {{"Content-Type", c.contentType}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.corpo.rfind("pedido inválido", 0), 0u) << r.corpo;
  }
  // "sem o fim" reached the callback, whose stream failed as the sender's fault.
  EXPECT_EQ(recebidos, 0);
  // receber keeps the error it got from the stream and returns before counting. That error must be
  // recognisable as a bad request, or a cut upload would be answered with 502 as if the callback
  // had failed.
  EXPECT_TRUE(os::eh(erroLeitura, painel::ErrPedidoInvalido));

  // No callback: nothing to take the package.
  painel::Painel semCallback(tel, "", nullptr, nullptr);
  // As with the other separately built panel, the hosts are set once the server has its port and
  // before the request is sent.
  teste::ServidorLocal s(semCallback.manipulador());
  semCallback.hosts = {"127.0.0.1:" + std::to_string(s.porta())};
  http::Cliente c;
  http::Pedido q;
  q.metodo = "POST";
  q.url = s.url("/api/ipa");
  q.corpo = formulario(f, "a.ipa", zip(100));
  q.comCorpo = true;
  q.cabecalhos.definir("Content-Type", tipo);
  auto [r, e] = c.fazer(os::Contexto::fundo(), q);
  ASSERT_FALSE(e);
  // The same form is accepted when there is a callback; without one it has to be refused, so that
  // the sender is not told the package was taken.
  EXPECT_EQ(r.status, 400);
}

TEST_F(Rotas, UploadAcimaDoLimite) {
  // Announced above 300 MiB: refused before reading, and the client still
  // gets the answer.
  std::string r = teste::uploadCru(srv_.porta(), painel::kLimiteIPA + 1, true);
  // The raw answer is compared by its beginning, since headers and text follow the status.
  EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r.substr(0, 200);
  EXPECT_EQ(recebidos, 0);

  // Not announced: counted while read. A smaller limit keeps the test quick.
  painel_.limiteIPA = 1 << 20;
  // One byte over the lowered limit, 1048577 against 1048576, and without an announced length, so
  // the excess can be noticed only while the body is being read.
  r = teste::uploadCru(srv_.porta(), (1 << 20) + 1, false);
  EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r.substr(0, 200);
  EXPECT_EQ(recebidos, 0);
  // Here the callback had already started, so the limit reached it as a read error. It is of the
  // bad request kind, which makes the answer 400.
  EXPECT_TRUE(os::eh(erroLeitura, painel::ErrPedidoInvalido)) << erroLeitura.mensagem();
  // A body of exactly the limit passes.
  r = teste::uploadCru(srv_.porta(), 1 << 20, false);
  // Together with the request above this fixes the boundary: 1048576 bytes pass and one more does
  // not.
  EXPECT_EQ(r.rfind("HTTP/1.1 204", 0), 0u) << r.substr(0, 200);
  EXPECT_EQ(recebidos, 1);
}

}  // namespace
