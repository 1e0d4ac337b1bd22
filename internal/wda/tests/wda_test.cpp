/*
 * Runs the client against a simulated agent and checks both what the client returns and what the
 * agent logged. A test gives the simulator a configuration, often one that makes it refuse, delay
 * or garble replies, then calls the client and reads the log with diario. configurar changes the
 * behaviour midway, and limparDiario empties the log so that counts start from zero. The client
 * keeps its session and screen size through both, so a test that changes the screen must also call
 * EsquecerTamanho.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "controle/controle.hpp"
#include "pasta_temp.hpp"
#include "simulador.hpp"
#include "wda/wda.hpp"

using namespace std::chrono_literals;
using agente_teste::Simulador;
using nlohmann::json;

namespace {

std::filesystem::path programa() { return teste::programa("tests/sim/agente/agente"); }

// An agent and a client of it.
struct Par {
  // Member order matters: sim must be running before cli asks for its address, and cli is
  // destroyed first.
  explicit Par(json config = json::object()) : sim(programa(), config), cli(wda::Novo(sim.urlHttp())) {}
  Simulador sim;
  std::unique_ptr<wda::Cliente> cli;
};

// A line without "rota" counts as "", so it matches no real route.
size_t contar(const std::vector<json>& linhas, const std::string& rota) {
  return static_cast<size_t>(
      std::count_if(linhas.begin(), linhas.end(), [&](const json& l) { return l.value("rota", "") == rota; }));
}

// What the panel does with a gesture.
os::Erro gesto(wda::Cliente& c, const controle::Gesto& g) {
  // The gesture's coordinates are fractions of the screen, so nothing can be sent until the size
  // is known.
  auto [tela, e] = c.Tamanho();
  if (e) return e;
  auto [x, y] = controle::ParaPontos(tela, g.x1, g.y1);
  auto tipo = controle::Tipo(g);
  // A tap is sent with a fixed 60, whatever the gesture's own time; a long press and a drag keep
  // theirs, up to 3000 and 1500.
  if (tipo == controle::Toque) return c.Acoes(controle::AcoesToque(x, y, 60));
  if (tipo == controle::Segurar) return c.Acoes(controle::AcoesToque(x, y, std::min<int64_t>(g.ms, 3000)));
  auto [x2, y2] = controle::ParaPontos(tela, g.x2, g.y2);
  return c.Acoes(controle::AcoesArrasto(x, y, x2, y2, std::min<int64_t>(g.ms, 1500)));
}

}  // namespace

TEST(Gestos, ChegamAoAgenteNosPontosCertos) {
  // L and A are the screen in points, and g holds x1, y1, x2, y2 and the time. Points are rounded,
  // 0.25 of 375 being 93.75 and so 94, and stay on the screen: 1 of 390 gives 389. At 499 ms a
  // still finger is a tap, at 800 a long press, even with a drift of 0.01. A 20 ms drag is
  // stretched to 80, and one of 4000 is capped at 1500.
  struct Caso {
    int L, A;
    controle::Gesto g;
    json esperado;
  } casos[] = {
      {390, 844, {0.5, 0.5, 0.5, 0.5, 90}, {{"tipo", "toque"}, {"x", 195}, {"y", 422}, {"pausa", 60}}},
      {390, 844, {0, 0, 0, 0, 10}, {{"tipo", "toque"}, {"x", 0}, {"y", 0}, {"pausa", 60}}},
      {390, 844, {1, 1, 1, 1, 499}, {{"tipo", "toque"}, {"x", 389}, {"y", 843}, {"pausa", 60}}},
      {375, 667, {0.25, 0.75, 0.25, 0.75, 800}, {{"tipo", "segurar"}, {"x", 94}, {"y", 500}, {"pausa", 800}}},
      {375, 667, {0.25, 0.75, 0.26, 0.75, 5000}, {{"tipo", "segurar"}, {"x", 94}, {"y", 500}, {"pausa", 3000}}},
      {1024, 1366, {0.1, 0.9, 0.9, 0.1, 400},
       {{"tipo", "arrastar"}, {"x1", 102}, {"y1", 1229}, {"x2", 922}, {"y2", 137}, {"pausa", 30}, {"duracao", 400}}},
      {1024, 1366, {0.5, 0.5, 0.5, 0.6, 20},
       {{"tipo", "arrastar"}, {"x1", 512}, {"y1", 683}, {"x2", 512}, {"y2", 820}, {"pausa", 30}, {"duracao", 80}}},
      {320, 568, {0, 1, 1, 0, 4000},
       {{"tipo", "arrastar"}, {"x1", 0}, {"y1", 567}, {"x2", 319}, {"y2", 0}, {"pausa", 30}, {"duracao", 1500}}},
  };
  Par p;
  for (auto& c : casos) {
    p.sim.configurar({{"tela", {{"largura", c.L}, {"altura", c.A}}}});
    // Without this the size cached for the previous case would place the points on the wrong
    // screen.
    p.cli->EsquecerTamanho();
    p.sim.limparDiario();
    auto e = gesto(*p.cli, c.g);
    ASSERT_FALSE(e) << e.mensagem();
    auto acoes = p.sim.diario("/actions");
    ASSERT_EQ(acoes.size(), 1u);
    EXPECT_EQ(acoes[0]["gesto"], c.esperado) << c.L << "x" << c.A;
  }
  // The back gesture.
  p.sim.configurar({{"tela", {{"largura", 390}, {"altura", 844}}}});
  p.cli->EsquecerTamanho();
  p.sim.limparDiario();
  auto [tela, e] = p.cli->Tamanho();
  ASSERT_FALSE(e);
  // The swipe starts near the left edge, at half the height: 844 / 2 = 422.
  ASSERT_FALSE(p.cli->Acoes(controle::GestoVoltar(tela)));
  EXPECT_EQ(p.sim.diario("/actions").at(0)["gesto"],
            (json{{"tipo", "arrastar"}, {"x1", 2}, {"y1", 422}, {"x2", 292}, {"y2", 422}, {"pausa", 30}, {"duracao", 250}}));
}

TEST(Digitar, TextoLongoEmPedacosTerminaComoDigitado) {
  Par p;
  // 450 characters: accents, an emoji, a line feed, and backspaces that erase.
  std::string texto;
  for (int i = 0; i < 40; ++i) texto += "ação 🙂 xy\n";  // 10 characters each
  texto += "errado\b\b\b\b\b\bcerto";           // 17 characters, 23 bytes
  texto += std::string(33, '!');
  std::string esperado;
  for (int i = 0; i < 40; ++i) esperado += "ação 🙂 xy\n";
  esperado += "certo" + std::string(33, '!');
  // Guards the sums below: 40 × 10 + 17 + 33 = 450 characters, counted as characters and not as
  // bytes, which makes chunks of 200, 200 and 50.
  ASSERT_EQ(controle::DividirTexto(texto, 1000).at(0).size(), 450u);

  auto e = p.cli->Digitar(texto);
  ASSERT_FALSE(e) << e.mensagem();
  auto teclas = p.sim.diario("/wda/keys");
  ASSERT_EQ(teclas.size(), 3u);
  EXPECT_EQ(teclas[0]["teclas"], 200);
  EXPECT_EQ(teclas[1]["teclas"], 200);
  EXPECT_EQ(teclas[2]["teclas"], 50);
  for (auto& t : teclas) EXPECT_EQ(t["frequencia"], 60);
  // "texto" is the field's content after the chunk, not the chunk itself, so the last line shows
  // the whole result with the backspaces applied.
  EXPECT_EQ(teclas[2]["texto"], esperado);
  // The log also holds the request that created the session, so the header is checked there too.
  for (auto& l : p.sim.diario()) EXPECT_EQ(l["tipo"], "application/json") << l["caminho"];

  // Nothing typed for an empty text.
  p.sim.limparDiario();
  ASSERT_FALSE(p.cli->Digitar(""));
  // An empty text makes no chunks, so no request goes out.
  EXPECT_TRUE(p.sim.diario().empty());
}

TEST(Digitar, SessaoPerdidaNoMeioRenovaESegue) {
  // The simulator answers the first request on this route as if the session were unknown.
  Par p(json{{"sessaoInvalida", {{"/wda/keys", 1}}}});
  ASSERT_FALSE(p.cli->Digitar("primeiro"));
  std::string longo(300, 'y');
  ASSERT_FALSE(p.cli->Digitar(longo));
  auto teclas = p.sim.diario("/wda/keys");
  ASSERT_EQ(teclas.size(), 4u);  // one refused, then 8, 200 and 100
  EXPECT_EQ(teclas[0]["status"], 404);
  // The refused chunk was sent again whole and typed once: nothing is missing and nothing is
  // doubled.
  EXPECT_EQ(teclas.back()["texto"], "primeiro" + longo);
  // One session for the first try and one for the renewal; the long text goes on with the second.
  EXPECT_EQ(p.sim.diario("/session").size(), 2u);
}

TEST(Sessao, InvalidaUmaVezRenovaERepete_DuasVezesDevolveOErro) {
  Par p(json{{"sessaoInvalida", {{"/actions", 1}}}});
  // Asking for the size first creates the session and fills the cache, so the test can later see
  // the renewal drop both.
  auto [tela, e0] = p.cli->Tamanho();
  ASSERT_FALSE(e0);
  auto e = p.cli->Acoes(controle::AcoesToque(10, 10, 60));
  ASSERT_FALSE(e) << e.mensagem();
  auto linhas = p.sim.diario();
  ASSERT_EQ(contar(linhas, "/session"), 2u);
  auto acoes = p.sim.diario("/actions");
  ASSERT_EQ(acoes.size(), 2u);
  EXPECT_EQ(acoes[0]["status"], 404);
  EXPECT_EQ(acoes[1]["status"], 200);
  // The repeated request must carry the new id; with the old one it would be refused again.
  EXPECT_NE(acoes[0]["sessao"], acoes[1]["sessao"]);
  EXPECT_EQ(acoes[1]["sessao"], p.sim.diario("/session").back()["nova"]);
  // The renewal also dropped the cached size.
  ASSERT_FALSE(p.cli->Tamanho().second);
  EXPECT_EQ(p.sim.diario("/window/size").size(), 2u);

  // Twice in a row: the second answer is returned.
  p.sim.configurar({{"sessaoInvalida", {{"/actions", 2}}}});
  p.sim.limparDiario();
  e = p.cli->Acoes(controle::AcoesToque(10, 10, 60));
  ASSERT_TRUE(e);
  EXPECT_TRUE(os::eh(e, wda::ErrSessaoInvalida));
  EXPECT_EQ(e.mensagem(), "sessão inválida");
  EXPECT_EQ(p.sim.diario("/actions").size(), 2u);
  // Just one new session: the first try used the id still held, and only the second needed
  // another.
  EXPECT_EQ(p.sim.diario("/session").size(), 1u);
  // The next command starts afresh and works.
  p.sim.configurar(json::object());
  // This works because the second refusal dropped the id as well.
  EXPECT_FALSE(p.cli->Acoes(controle::AcoesToque(10, 10, 60)));
}

TEST(Sessao, IdNoValueNoTopoOuEmNenhum) {
  // onde tells the simulator where in its reply to put the session id, and ok says whether the
  // client should find one.
  struct Caso {
    std::string onde;
    bool ok;
  } casos[] = {{"value", true}, {"topo", true}, {"ambos", true}, {"nenhum", false}};
  for (auto& c : casos) {
    // Each case needs a new client, since one that already holds a session would not ask for
    // another.
    Par p(json{{"sessaoEm", c.onde}, {"apps", {"net.whatsapp.WhatsApp"}}});
    auto e = p.cli->AbrirApp("net.whatsapp.WhatsApp");
    EXPECT_EQ(!e, c.ok) << c.onde << ": " << e.mensagem();
    if (!c.ok) {
      EXPECT_EQ(e.mensagem(), "wda não devolveu sessionId");
    } else {
      auto ativado = p.sim.diario("/wda/apps/activate");
      ASSERT_EQ(ativado.size(), 1u);
      // The id used in the command must be the very one the agent handed out.
      EXPECT_EQ(ativado[0]["sessao"], p.sim.diario("/session").at(0)["nova"]);
    }
  }
}

TEST(Fila, ChamadasConcorrentesNuncaSeSobrepoemNoAgente) {
  // The delays stretch each request so that an overlap would show in the log. The status check
  // takes longest, to make it likely to span session commands.
  json atrasos = {{"/actions", 3}, {"/wda/keys", 3}, {"/element", 3}, {"/element/click", 3},
                  {"/wda/apps/activate", 3}, {"/appium/settings", 3}, {"/window/size", 3}, {"/session", 20},
                  {"/status", 40}};
  Par p(json{{"atrasos_ms", atrasos}, {"elementos", {"Send"}}, {"apps", {"app.um"}}});
  std::atomic<int> falhas{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        os::Erro e;
        // Each of the 8 threads runs every kind once, starting from a different one, so different
        // commands compete for the queue.
        switch ((t + i) % 6) {
          case 0: e = p.cli->Acoes(controle::AcoesToque(5, 5, 60)); break;
          case 1: e = p.cli->Digitar(std::string(210, 'k')); break;  // two chunks, one command
          // "Enviar" is not on the screen, so this makes three requests, two searches and a click,
          // under one hold of the queue.
          case 2: e = p.cli->TocarBotao({"Enviar", "Send"}); break;
          case 3: e = p.cli->AbrirApp("app.um"); break;
          // The cache is shared, so another thread may refill it between the two calls, and this
          // may send no request.
          case 4: p.cli->EsquecerTamanho(); e = p.cli->Tamanho().second; break;
          case 5: e = p.cli->AjustarImagem(20, 60, 50); break;
        }
        if (e) ++falhas;
      }
    });
  }
  // Beside them, the calls that take no queue.
  std::thread livres([&] {
    for (int i = 0; i < 5; ++i) {
      // The result is not checked: the call is here for its time span in the log.
      p.cli->Pronto();
      if (p.cli->Inicio()) ++falhas;
    }
  });
  // All threads must end before the log is read, or it could still grow.
  for (auto& t : ts) t.join();
  livres.join();
  EXPECT_EQ(falhas, 0);

  auto linhas = p.sim.diario();
  std::vector<json> sessao, soltas;
  for (auto& l : linhas) {
    // Lines with a session id, and those that create one, went through the queue; the rest are
    // status checks and home commands.
    if (l.contains("sessao") || l["rota"] == "/session") sessao.push_back(l);
    else soltas.push_back(l);
  }
  EXPECT_EQ(contar(linhas, "/session"), 1u);  // never two sessions made at once
  // Even if every size came from the cache, there are 8 taps, 16 typed chunks, 24 button requests,
  // 8 app starts and 8 settings, 64 in all, so 48 is a modest floor.
  ASSERT_GE(sessao.size(), 48u);
  // The check below compares neighbours, which proves there is no overlap only when the lines are
  // in order of start.
  std::sort(sessao.begin(), sessao.end(),
            [](const json& a, const json& b) { return a["inicio_us"].get<int64_t>() < b["inicio_us"].get<int64_t>(); });
  for (size_t i = 1; i < sessao.size(); ++i)
    EXPECT_GE(sessao[i]["inicio_us"].get<int64_t>(), sessao[i - 1]["fim_us"].get<int64_t>())
        << sessao[i - 1]["caminho"] << " and " << sessao[i]["caminho"];
  // The agent itself serves in parallel: some status check ran while a
  // session command was under way, so the order above is the client's doing.
  bool sobrepos = false;
  // Two spans overlap when each begins before the other ends.
  for (auto& s : soltas)
    for (auto& c : sessao)
      if (s["inicio_us"] < c["fim_us"] && c["inicio_us"] < s["fim_us"]) sobrepos = true;
  EXPECT_TRUE(sobrepos);
}

TEST(Tamanho, CacheAteEsquecer) {
  Par p(json{{"tela", {{"largura", 414}, {"altura", 896}}}});
  for (int i = 0; i < 3; ++i) {
    auto [t, e] = p.cli->Tamanho();
    ASSERT_FALSE(e);
    EXPECT_EQ(t.L, 414);
    EXPECT_EQ(t.A, 896);
  }
  // Three calls but one request: the later two came from the cache. The log is not cleared in this
  // test, so the counts below keep adding up.
  EXPECT_EQ(p.sim.diario("/window/size").size(), 1u);
  p.cli->EsquecerTamanho();
  ASSERT_FALSE(p.cli->Tamanho().second);
  ASSERT_FALSE(p.cli->Tamanho().second);
  EXPECT_EQ(p.sim.diario("/window/size").size(), 2u);
  // Forgetting the size alone leaves the session in use.
  EXPECT_EQ(p.sim.diario("/session").size(), 1u);
  p.cli->Esquecer();  // drops the session too
  ASSERT_FALSE(p.cli->Tamanho().second);
  EXPECT_EQ(p.sim.diario("/window/size").size(), 3u);
  EXPECT_EQ(p.sim.diario("/session").size(), 2u);
}

TEST(Tamanho, RespostaSemLarguraEAlturaUsaveisEhErro) {
  // valor is put into the reply as it stands. Names may differ in case, but strings, arrays, null
  // and missing sides are refused. So are negative sides, 0.5, which cuts to 0, and 1e12, which is
  // above the largest side allowed.
  struct Caso {
    json valor;
    int L, A;  // 0 = error expected
  } casos[] = {
      {{{"width", 390.9}, {"height", 844.2}}, 390, 844},  // cut to whole points
      {{{"Width", 375}, {"Height", 667}}, 375, 667},
      {{{"width", 0}, {"height", 0}}, 0, 0},
      {json::object(), 0, 0},
      {nullptr, 0, 0},
      {{{"width", "390"}, {"height", "844"}}, 0, 0},
      {{{"width", -390}, {"height", 844}}, 0, 0},
      {{{"width", 390}, {"height", 0.5}}, 0, 0},
      {{{"width", 1e12}, {"height", 844}}, 0, 0},
      {json::array({390, 844}), 0, 0},
  };
  Par p;
  for (auto& c : casos) {
    p.sim.configurar({{"tamanhoBruto", c.valor}});
    // Otherwise a good size from an earlier case would be served from the cache and hide the bad
    // reply.
    p.cli->EsquecerTamanho();
    auto [t, e] = p.cli->Tamanho();
    if (c.L == 0) {
      EXPECT_TRUE(e) << c.valor;
      // A failed call must leave both sides at zero, not a half-read size.
      EXPECT_EQ(t.L, 0);
      EXPECT_EQ(t.A, 0);
    } else {
      EXPECT_FALSE(e) << c.valor << ": " << e.mensagem();
      EXPECT_EQ(t.L, c.L);
      EXPECT_EQ(t.A, c.A);
    }
  }
  // A failure is not cached.
  p.sim.configurar({{"tamanhoBruto", {{"width", 0}, {"height", 0}}}});
  p.cli->EsquecerTamanho();
  EXPECT_TRUE(p.cli->Tamanho().second);
  p.sim.configurar(json::object());
  // EsquecerTamanho is left out on purpose here: the call reaches the agent only because the
  // failure before it cached nothing.
  auto [t, e] = p.cli->Tamanho();
  EXPECT_FALSE(e);
  EXPECT_EQ(t.L, 390);
}

TEST(Erros, CorpoLongoCortadoEm200BytesSemPartirCaractere) {
  // padrao is repeated to fill a 1000-byte body. With "abc" and a 4-byte emoji, 28 units make 196
  // bytes and "abc" brings it to 199; the next emoji would cross 200, so the text ends at 199.
  struct Caso {
    std::string padrao;
    size_t corte;  // bytes of the body that end the error text
  } casos[] = {
      {"falha interna; ", 200},
      {"aé", 199},      // 3-byte units: byte 200 is the middle of an "é"
      {"\xF0\x9F\x99\x82", 200},  // 4-byte emoji, 200 is a boundary
      {"abc\xF0\x9F\x99\x82", 199},  // the emoji takes bytes 199 to 202
      {"\xF0\x9F\x99\x82" "ab", 198},  // and here 198 to 201
  };
  for (auto& c : casos) {
    Par p(json{{"erro500", {{"/actions", {{"tamanho", 1000}, {"padrao", c.padrao}}}}}});
    auto e = p.cli->Acoes(controle::AcoesToque(1, 1, 60));
    ASSERT_TRUE(e);
    std::string corpo;
    while (corpo.size() < 1000) corpo += c.padrao;
    // The last repeat may be cut inside a character, which does no harm because only the first 200
    // bytes are compared.
    corpo.resize(1000);
    // The error text contains the request path, and with it the session id, so the expected
    // message needs the id from the log.
    auto id = p.sim.diario("/session").at(0)["nova"].get<std::string>();
    EXPECT_EQ(e.mensagem(), "wda POST /session/" + id + "/actions: 500 " + corpo.substr(0, c.corte)) << c.padrao;
  }
  EXPECT_EQ(wda::Cliente::truncar("curto"), "curto");
  // Bytes that are not UTF-8 do not pass into the text.
  EXPECT_EQ(wda::Cliente::truncar("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Botoes, PrimeiroNomeAchadoEhClicado) {
  Par p(json{{"elementos", {"Send"}}});
  ASSERT_FALSE(p.cli->TocarBotao({"Enviar", "Send"}));
  auto busca = p.sim.diario("/element");
  // One search for each name, in the order given; the miss on "Enviar" does not end the call.
  ASSERT_EQ(busca.size(), 2u);
  EXPECT_EQ(busca[0]["elemento"], "Enviar");
  EXPECT_EQ(busca[0]["achado"], false);
  EXPECT_EQ(busca[1]["achado"], true);
  auto cliques = p.sim.diario("/element/click");
  ASSERT_EQ(cliques.size(), 1u);
  EXPECT_EQ(cliques[0]["clique"], "Send");

  // The W3C element key works as well.
  p.sim.configurar({{"elementos", {"Enviar", "Send"}}, {"elementoChave", "w3c"}});
  p.sim.limparDiario();
  ASSERT_FALSE(p.cli->TocarBotao({"Enviar", "Send"}));
  EXPECT_EQ(p.sim.diario("/element/click").at(0)["clique"], "Enviar");

  // An empty configuration puts no buttons on the screen, so both searches miss.
  p.sim.configurar(json::object());
  auto e = p.cli->TocarBotao({"Enviar", "Send"});
  EXPECT_TRUE(os::eh(e, wda::ErrBotaoNaoEncontrado));
  EXPECT_EQ(e.mensagem(), "botão não encontrado na tela");

  // An invalid session twice ends the search at once.
  p.sim.configurar({{"elementos", {"Send"}}, {"sessaoInvalida", {{"/element", 2}}}});
  p.sim.limparDiario();
  e = p.cli->TocarBotao({"Enviar", "Send"});
  EXPECT_TRUE(os::eh(e, wda::ErrSessaoInvalida));
  // Both requests are the two tries for "Enviar". "Send" is on the screen, yet it is not searched
  // for, because a lost session would fail for it as well.
  EXPECT_EQ(p.sim.diario("/element").size(), 2u);
}

TEST(Comandos, AppsAjustesInicioEProntidao) {
  // The agent reports ready only after 600 ms, so the first check must say no although the agent
  // already answers.
  Par p(json{{"apps", {"net.whatsapp.WhatsApp"}}, {"atrasoPronto_ms", 600}});
  EXPECT_FALSE(p.cli->Pronto());
  bool pronto = false;
  // The waits alone add up to 2 s, well past the 600 ms, and the loop stops at the first yes.
  for (int i = 0; i < 100 && !pronto; ++i) {
    std::this_thread::sleep_for(20ms);
    pronto = p.cli->Pronto();
  }
  EXPECT_TRUE(pronto);

  EXPECT_FALSE(p.cli->AbrirApp("net.whatsapp.WhatsApp"));
  // This app is not among those the simulator knows, so the agent answers 500 and the error names
  // the path.
  auto e = p.cli->AbrirApp("net.whatsapp.WhatsAppSMB");
  ASSERT_TRUE(e);
  EXPECT_NE(e.mensagem().find("wda POST /session/"), std::string::npos) << e.mensagem();
  EXPECT_NE(e.mensagem().find("/wda/apps/activate: 500 "), std::string::npos) << e.mensagem();

  ASSERT_FALSE(p.cli->AjustarImagem(20, 60, 50));
  EXPECT_EQ(p.sim.diario("/appium/settings").at(0)["ajustes"],
            (json{{"mjpegServerFramerate", 20}, {"mjpegScalingFactor", 60}, {"mjpegServerScreenshotQuality", 50}}));

  // With the session dropped and the log cleared, a home command that needed a session would show
  // an extra "/session" line.
  p.cli->Esquecer();
  p.sim.limparDiario();
  ASSERT_FALSE(p.cli->Inicio());
  auto linhas = p.sim.diario();
  ASSERT_EQ(linhas.size(), 1u);  // no session needed
  EXPECT_EQ(linhas[0]["rota"], "/wda/homescreen");
  EXPECT_EQ(linhas[0]["tipo"], "application/json");

  p.sim.configurar({{"pronto", false}});
  EXPECT_FALSE(p.cli->Pronto());
}

TEST(Comandos, ProntoDesisteEmTresSegundos) {
  // The reply takes 20 s, far beyond the 3 s that Pronto allows.
  Par p(json{{"atrasos_ms", {{"/status", 20000}}}});
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.cli->Pronto());
  auto passou = std::chrono::steady_clock::now() - inicio;
  // The lower bound shows that the client really waited and did not fail early for another reason,
  // with 100 ms of slack for the clock.
  EXPECT_GE(passou, 2900ms);
  EXPECT_LT(passou, 6s);
}

TEST(Comandos, AgenteAusenteEBaseComBarra) {
  // Nothing listens on this port, so the status check, the command and the size must each fail
  // rather than hang or throw.
  int porta = agente_teste::portaLivre();
  auto c = wda::Novo("http://127.0.0.1:" + std::to_string(porta));
  EXPECT_FALSE(c->Pronto());
  EXPECT_TRUE(c->Acoes(controle::AcoesToque(1, 1, 60)));
  EXPECT_TRUE(c->Tamanho().second);

  Simulador s(programa());
  // Two extra slashes at the end, to check that all are removed; otherwise the agent would log a
  // path with several slashes.
  auto barra = wda::Novo(s.urlHttp() + "//");
  EXPECT_TRUE(barra->Pronto());
  EXPECT_EQ(s.diario().at(0)["caminho"], "/status");
}

#ifndef _WIN32  // proxies from the environment are a Unix custom
TEST(Comandos, NuncaPorProxy) {
  // A proxy that does not exist: a client that used it would fail.
  int morta = agente_teste::portaLivre();
  // The variables are set before Par creates the client, in case they are read at that point, and
  // under both spellings. They stay set for the rest of the process.
  for (auto* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(v, ("http://127.0.0.1:" + std::to_string(morta)).c_str(), 1);
  Par p;
  EXPECT_TRUE(p.cli->Pronto());
  EXPECT_FALSE(p.cli->Acoes(controle::AcoesToque(1, 1, 60)));
}
#endif
