#pragma once
// Turns what the panel reports (a press and a release in fractions of the
// picture, and the time between them) into the touch pointer actions the
// on-device agent performs, and cuts typed text into chunks. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace controle {

// The handset screen in points.
struct Tamanho {
  int L = 0;  // width
  int A = 0;  // height
};

// Start and end as fractions (0 to 1) of the picture; ms from press to release.
struct Gesto {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int64_t ms = 0;
};

inline constexpr std::string_view Toque = "toque";
inline constexpr std::string_view Segurar = "segurar";
inline constexpr std::string_view Arrastar = "arrastar";

// Fractions to points, rounded half away from zero and kept on the screen.
std::pair<int, int> ParaPontos(Tamanho tela, double fx, double fy);

// "arrastar" when the ends lie more than 0.015 apart, else "toque" below
// 500 ms, else "segurar".
std::string_view Tipo(const Gesto& g);

// Clamps v into baixo..alto; when alto < baixo the result is baixo.
int64_t limitar(int64_t v, int64_t baixo, int64_t alto);

// Wraps action items as the one touch pointer of an actions document.
nlohmann::json ponteiro(nlohmann::json itens);

nlohmann::json AcoesToque(int x, int y, int64_t pausaMs);
nlohmann::json AcoesArrasto(int x1, int y1, int x2, int y2, int64_t ms);
// The handset's back gesture: a swipe from the left edge at half height.
nlohmann::json GestoVoltar(Tamanho tela);

// The text's code points, each as a text of its own, in chunks of at most n.
// A byte that is not valid UTF-8 becomes U+FFFD.
std::vector<std::vector<std::string>> DividirTexto(std::string_view texto, size_t n);

}  // namespace controle
