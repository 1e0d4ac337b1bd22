/*
 * Decodes and re-encodes UTF-8, and turns gestures measured in fractions of a picture into pointer
 * action documents. Text is read through utf8::proximo, which moves the caller's index on by at
 * least one byte even on bad input, so the loops built on it end. For gestures, ParaPontos yields
 * the points and Tipo the kind, while the Acoes functions list the steps and leave the envelope to
 * ponteiro. No state is kept between calls.
 */
#include "controle/controle.hpp"

#include <cmath>

#include "controle/utf8.hpp"

namespace controle {

namespace utf8 {

// i must be below s.size(), as the first byte is read unchecked. For C3 A7, c starts as 3 and
// becomes (3 << 6) | 0x27 = 0xE7, and i moves by 2.
char32_t proximo(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  size_t n;
  char32_t c;
  char32_t minimo;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid branch. Longer
  // overlong forms are caught by minimo: E0 80 80 decodes to 0, below 0x800.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, c = c0 & 0x1F, minimo = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, c = c0 & 0x0F, minimo = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, c = c0 & 0x07, minimo = 0x10000;
  } else {
    ++i;
    return Substituto;
  }
  if (i + n > s.size()) {
    ++i;
    return Substituto;
  }
  for (size_t k = 1; k < n; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) {
      // Only the first byte is skipped, so the one that broke the sequence is read again: C3 41
      // gives U+FFFD and then "A".
      ++i;
      return Substituto;
    }
    c = (c << 6) | (ck & 0x3F);
  }
  if (c < minimo || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return Substituto;
  }
  i += n;
  return c;
}

// c is not checked here; the callers in this namespace pass what proximo returned, which is in
// range and no surrogate.
void acrescentar(std::string& d, char32_t c) {
  if (c < 0x80) {
    d += static_cast<char>(c);
  } else if (c < 0x800) {
    d += static_cast<char>(0xC0 | (c >> 6));
    d += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    d += static_cast<char>(0xE0 | (c >> 12));
    d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    d += static_cast<char>(0xF0 | (c >> 18));
    d += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string valido(std::string_view s) {
  std::string r;
  // Only a starting size: one invalid byte grows into the three bytes of U+FFFD.
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) acrescentar(r, proximo(s, i));
  return r;
}

// The result is a view into s and lives no longer than its bytes.
std::string_view cortar(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Walk whole sequences so a cut never falls inside one; an invalid byte
  // counts as a character of its own.
  size_t fim = 0;
  for (size_t i = 0; i < s.size();) {
    size_t antes = i;
    proximo(s, i);
    if (i > n) return s.substr(0, antes);
    fim = i;
  }
  return s.substr(0, fim);
}

}  // namespace utf8

namespace {

// Rounds half away from zero and clamps into 0..maximo, also for
// fractions far outside 0..1.
int paraEixo(double f, int medida) {
  double v = std::round(f * medida);
  if (!(v >= 0)) v = 0;  // also NaN
  // Bounded while still a double, because converting an infinite or huge value to an integer is
  // undefined.
  if (v > medida) v = medida;
  // The last point is medida - 1, so 1.0 on 390 gives 389. With medida 0 the range is empty and
  // the result is 0.
  return static_cast<int>(limitar(static_cast<int64_t>(v), 0, int64_t{medida} - 1));
}

nlohmann::json mover(int64_t duracao, int x, int y) {
  return {{"type", "pointerMove"}, {"duration", duracao}, {"x", x}, {"y", y}};
}
nlohmann::json baixar() { return {{"type", "pointerDown"}, {"button", 0}}; }
nlohmann::json soltar() { return {{"type", "pointerUp"}, {"button", 0}}; }
nlohmann::json pausa(int64_t duracao) { return {{"type", "pause"}, {"duration", duracao}}; }

}  // namespace

std::pair<int, int> ParaPontos(Tamanho tela, double fx, double fy) {
  return {paraEixo(fx, tela.L), paraEixo(fy, tela.A)};
}

std::string_view Tipo(const Gesto& g) {
  double dx = g.x2 - g.x1, dy = g.y2 - g.y1;
  // Distance is tested before time, so a slow drag is still a drag.
  if (std::sqrt(dx * dx + dy * dy) > 0.015) return Arrastar;
  if (g.ms < 500) return Toque;
  return Segurar;
}

int64_t limitar(int64_t v, int64_t baixo, int64_t alto) {
  // The lower bound is applied last, which is why it wins in an empty range.
  if (v > alto) v = alto;
  if (v < baixo) v = baixo;
  return v;
}

nlohmann::json ponteiro(nlohmann::json itens) {
  nlohmann::json fonte = {{"type", "pointer"},
                          {"id", "dedo1"},
                          {"parameters", {{"pointerType", "touch"}}},
                          {"actions", std::move(itens)}};
  return {{"actions", nlohmann::json::array({std::move(fonte)})}};
}

nlohmann::json AcoesToque(int x, int y, int64_t pausaMs) {
  return ponteiro(nlohmann::json::array({mover(0, x, y), baixar(), pausa(pausaMs), soltar()}));
}

// The finger rests 30 ms after the press, and the move takes at least 80 ms however quick the
// gesture was.
nlohmann::json AcoesArrasto(int x1, int y1, int x2, int y2, int64_t ms) {
  return ponteiro(nlohmann::json::array(
      {mover(0, x1, y1), baixar(), pausa(30), mover(ms < 80 ? 80 : ms, x2, y2), soltar()}));
}

nlohmann::json GestoVoltar(Tamanho tela) { return AcoesArrasto(2, tela.A / 2, static_cast<int>(int64_t{tela.L} * 3 / 4), tela.A / 2, 250); }

std::vector<std::vector<std::string>> DividirTexto(std::string_view texto, size_t n) {
  std::vector<std::vector<std::string>> pedacos;
  // Left at 0, n would never equal the size of a filled chunk, and the entire text would land in
  // one.
  if (n == 0) n = 1;
  for (size_t i = 0; i < texto.size();) {
    // A chunk is opened only when a character is waiting for it, so none is ever empty.
    if (pedacos.empty() || pedacos.back().size() == n) {
      pedacos.emplace_back();
      pedacos.back().reserve(n);
    }
    std::string c;
    utf8::acrescentar(c, utf8::proximo(texto, i));
    pedacos.back().push_back(std::move(c));
  }
  return pedacos;
}

}  // namespace controle
