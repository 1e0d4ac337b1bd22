/*
 * Checks points, gesture kinds, action documents and UTF-8 cutting against values worked out by
 * hand, many of them right at a limit. The functions are called directly and the tests share no
 * state, so their order does not matter. Expected tap and drag documents come from JSON text
 * wrapped by the local fonte, not by ponteiro, so a change to the envelope shows as well. The back
 * gesture is compared with AcoesArrasto's own output and so leans on the drag check for its shape.
 */
#include <gtest/gtest.h>

#include <limits>

#include "controle/controle.hpp"
#include "controle/utf8.hpp"

using controle::Gesto;
using controle::Tamanho;
using nlohmann::json;

TEST(ParaPontos, FracoesViramPontosNaTela) {
  // Width and height differ in several rows, so swapped axes would fail.
  struct Caso {
    Tamanho tela;
    double fx, fy;
    int x, y;
  } casos[] = {
      {{390, 844}, 0, 0, 0, 0},
      {{390, 844}, 1, 1, 389, 843},
      {{390, 844}, 0.5, 0.5, 195, 422},
      {{391, 845}, 0.5, 0.5, 196, 423},   // exactly n + 0.5 goes up
      {{375, 667}, 0.25, 0.75, 94, 500},  // 93.75 and 500.25
      {{100, 100}, 0.994, 0.996, 99, 99}, // rounds to 99 and 100, kept on screen
      {{100, 100}, -0.3, 7, 0, 99},       // outside input stays on screen
      {{100, 100}, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0, 99},
      {{0, 0}, 0.5, 0.5, 0, 0},
  };
  for (auto& c : casos) {
    auto [x, y] = controle::ParaPontos(c.tela, c.fx, c.fy);
    EXPECT_EQ(x, c.x) << c.tela.L << "x" << c.tela.A << " fx " << c.fx;
    EXPECT_EQ(y, c.y) << c.tela.L << "x" << c.tela.A << " fy " << c.fy;
  }
}

TEST(Tipo, DistanciaETempoDecidemOGesto) {
  // The rows stand on both sides of each limit: 499 and 500 ms at a distance of 0.015, then
  // 0.0151, which is a drag after only 10 ms.
  struct Caso {
    Gesto g;
    std::string_view tipo;
  } casos[] = {
      {{0.5, 0.5, 0.5, 0.5, 0}, controle::Toque},
      {{0, 0, 0.015, 0, 499}, controle::Toque},      // exactly 0.015 is no drag
      {{0, 0, 0, 0.015, 500}, controle::Segurar},
      {{0.2, 0.2, 0.2, 0.2, 5000}, controle::Segurar},
      {{0, 0, 0.0151, 0, 10}, controle::Arrastar},
      {{0.5, 0.75, 0.5, 0.25, 250}, controle::Arrastar},
  };
  for (auto& c : casos)
    EXPECT_EQ(controle::Tipo(c.g), c.tipo) << c.g.x1 << "," << c.g.y1 << " -> " << c.g.x2 << "," << c.g.y2 << " ms " << c.g.ms;
}

TEST(Limitar, PontasEIntervaloVazio) {
  EXPECT_EQ(controle::limitar(5, 0, 10), 5);
  EXPECT_EQ(controle::limitar(-5, 0, 10), 0);
  EXPECT_EQ(controle::limitar(50, 0, 10), 10);
  // An empty range: 3 drops to -1 and is then lifted to 0. Screens of size 0 depend on this.
  EXPECT_EQ(controle::limitar(3, 0, -1), 0);
}

// Objects are compared by content, so the order of the keys in the expected text does not matter.
static json fonte(const json& itens) {
  return json{{"actions",
               json::array({{{"type", "pointer"},
                             {"id", "dedo1"},
                             {"parameters", {{"pointerType", "touch"}}},
                             {"actions", itens}}})}};
}

TEST(Acoes, DocumentosDoToqueDoArrastoEDoVoltar) {
  auto toque = controle::AcoesToque(195, 422, 60);
  EXPECT_EQ(toque, fonte(json::parse(R"([
    {"type":"pointerMove","duration":0,"x":195,"y":422},
    {"type":"pointerDown","button":0},
    {"type":"pause","duration":60},
    {"type":"pointerUp","button":0}])")));

  auto arrasto = controle::AcoesArrasto(10, 20, 30, 40, 20);  // too quick: 80 ms
  EXPECT_EQ(arrasto, fonte(json::parse(R"([
    {"type":"pointerMove","duration":0,"x":10,"y":20},
    {"type":"pointerDown","button":0},
    {"type":"pause","duration":30},
    {"type":"pointerMove","duration":80,"x":30,"y":40},
    {"type":"pointerUp","button":0}])")));
  // Item 3 is the second move, after the first move, the press and the pause. 1500 is above the 80
  // ms floor and stays as it is.
  EXPECT_EQ(controle::AcoesArrasto(1, 2, 3, 4, 1500)["actions"][0]["actions"][3]["duration"], 1500);

  auto voltar = controle::GestoVoltar({390, 844});
  // 390 * 3 / 4 is 292.5, cut to 292, and the height of 844 halves to 422.
  EXPECT_EQ(voltar, controle::AcoesArrasto(2, 422, 292, 422, 250));
  // Odd sizes are cut too: 1173 / 4 gives 293 and 845 / 2 gives 422.
  EXPECT_EQ(controle::GestoVoltar({391, 845}), controle::AcoesArrasto(2, 422, 293, 422, 250));

  // Every number is an integer, as the agent expects.
  for (auto& item : arrasto["actions"][0]["actions"])
    for (auto& [k, v] : item.items()) {
      // The comparisons above cannot show this, because json treats 80 and 80.0 as equal.
      if (v.is_number()) {
        EXPECT_TRUE(v.is_number_integer()) << k;
      }
    }
}

TEST(DividirTexto, PedacosPorCaractere) {
  using V = std::vector<std::vector<std::string>>;
  // Empty text gives no chunks at all, not one empty chunk.
  EXPECT_EQ(controle::DividirTexto("", 200), V{});
  EXPECT_EQ(controle::DividirTexto("abc", 2), (V{{"a", "b"}, {"c"}}));
  // Five bytes but three characters, each kept whole.
  EXPECT_EQ(controle::DividirTexto("ção", 200), (V{{"ç", "ã", "o"}}));
  EXPECT_EQ(controle::DividirTexto("\xF0\x9F\x99\x82!", 1), (V{{"\xF0\x9F\x99\x82"}, {"!"}}));  // one code point
  // A family emoji is several code points joined: it is split into them.
  EXPECT_EQ(controle::DividirTexto("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 10),
            (V{{"\xF0\x9F\x91\xA8", "\xE2\x80\x8D", "\xF0\x9F\x91\xA9"}}));
  // Bytes that are not UTF-8 become U+FFFD, one each, so the JSON stays valid.
  EXPECT_EQ(controle::DividirTexto("a\xC3\xFF", 10), (V{{"a", "\xEF\xBF\xBD", "\xEF\xBF\xBD"}}));

  std::string longo;
  // 150 of the 450 characters take two bytes, 600 bytes in all, so the sizes below show that
  // characters are counted.
  for (int i = 0; i < 450; ++i) longo += (i % 3 == 0) ? "é" : "x";
  auto p = controle::DividirTexto(longo, 200);
  // An ASSERT, since p[2] is read below and must exist.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].size(), 200u);
  EXPECT_EQ(p[1].size(), 200u);
  EXPECT_EQ(p[2].size(), 50u);
  std::string junto;
  for (auto& pedaco : p)
    for (auto& c : pedaco) junto += c;
  // Joining the pieces again shows that none was lost, changed or moved.
  EXPECT_EQ(junto, longo);
}

TEST(Utf8, CortarNaoPartemCaractere) {
  using controle::utf8::cortar;
  EXPECT_EQ(cortar("abc", 5), "abc");
  EXPECT_EQ(cortar("abcdef", 3), "abc");
  EXPECT_EQ(cortar("aé", 2), "a");         // é is 2 bytes
  EXPECT_EQ(cortar("aé", 3), "aé");
  // The first character needs four bytes, so nothing fits into three.
  EXPECT_EQ(cortar("\xF0\x9F\x99\x82z", 3), "");
  EXPECT_EQ(cortar("ab\x80\x80\x80", 3), "ab\x80");  // stray bytes count one each
  // ED A0 80 would decode to 0xD800. Only ED is skipped, then A0 and 80 are stray bytes, hence
  // three replacements.
  EXPECT_EQ(controle::utf8::valido("a\xED\xA0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");  // surrogate
  EXPECT_EQ(controle::utf8::valido("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}
