/*
 * Draws one frame of the simulated screen into an RGB buffer and compresses it to JPEG. The size
 * is scaled first, then background, optional noise, counter and touch mark are painted in that
 * order, each over the last. The pixels go to jpegCinza on Windows, which gives a grey picture,
 * and to TurboJPEG elsewhere. The buffer and the TurboJPEG handle stay in the Codificador between
 * calls, so one object must not draw on two threads at once.
 */
#include "tela.hpp"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include "jpeg_simples.hpp"
#else
#include <turbojpeg.h>
#endif

namespace agente {

namespace {

// 5x7 digits, one row per byte, high bit on the left.
const uint8_t digitos[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// A view over the caller's pixels: px must already hold l * a * 3 bytes, as ponto writes in place
// and never grows it.
struct Tela {
  std::string& px;
  int l, a;
  void ponto(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= l || y >= a) return;
    char* p = &px[(static_cast<size_t>(y) * l + x) * 3];
    p[0] = static_cast<char>(r), p[1] = static_cast<char>(g), p[2] = static_cast<char>(b);
  }
  void retangulo(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    int x0 = std::max(0, x), y0 = std::max(0, y), x1 = std::min(l, x + w), y1 = std::min(a, y + h);
    for (int yy = y0; yy < y1; ++yy)
      for (int xx = x0; xx < x1; ++xx) ponto(xx, yy, r, g, b);
  }
};

}  // namespace

// The product is taken in 64 bits so it cannot overflow, and the division drops the fraction: 1 at
// 25 % gives 0, raised to 1.
int ladoEscalado(int lado, int escala) { return std::max(1, static_cast<int>(int64_t{lado} * escala / 100)); }

#ifdef _WIN32
Codificador::Codificador() {}
Codificador::~Codificador() {}
#else
Codificador::Codificador() : tj_(tjInitCompress()) {}
Codificador::~Codificador() {
  if (tj_) tjDestroy(tj_);
}
#endif

bool Codificador::desenhar(const Desenho& d, Quadro& q, std::string& erro) {
#ifndef _WIN32
  if (!tj_) {
    erro = "tjInitCompress falhou";
    return false;
  }
#endif
  int l = ladoEscalado(d.largura, d.escala), a = ladoEscalado(d.altura, d.escala);
  rgb_.assign(static_cast<size_t>(l) * a * 3, '\0');
  Tela t{rgb_, l, a};
  // A background that shifts with the counter, so consecutive frames differ.
  uint8_t tom = static_cast<uint8_t>(d.numero * 7);
  for (int y = 0; y < a; ++y) {
    uint8_t g = static_cast<uint8_t>(40 + 120 * y / std::max(1, a));
    for (int x = 0; x < l; ++x) t.ponto(x, y, tom, g, static_cast<uint8_t>(90 + 100 * x / std::max(1, l)));
  }
  if (d.ruido) {
    // The seed comes from the counter, so a frame number gives the same noise each time. Without
    // the + 1, frame 0 would seed xorshift with zero, and it would stay at zero.
    uint64_t v = d.numero * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : rgb_) {
      v ^= v << 13, v ^= v >> 7, v ^= v << 17;
      c = static_cast<char>(v);
    }
  }
  // The counter, large, at the top left on a dark band.
  std::string n = std::to_string(d.numero);
  // One font dot is s pixels wide: at l = 390, s is 6, and a two-digit counter gets a band of 84
  // by 54.
  int s = std::max(1, l / 60);
  t.retangulo(0, 0, static_cast<int>(n.size()) * 6 * s + 2 * s, 9 * s, 0, 0, 0);
  for (size_t k = 0; k < n.size(); ++k) {
    const uint8_t* g = digitos[n[k] - '0'];
    for (int yy = 0; yy < 7; ++yy)
      for (int xx = 0; xx < 5; ++xx)
        if (g[yy] & (0x10 >> xx)) t.retangulo(s + (static_cast<int>(k) * 6 + xx) * s, s + yy * s, s, s, 255, 255, 255);
  }
  // The last touch, as a white square.
  if (d.toqueX >= 0 && d.toqueY >= 0) {
    int r = std::max(2, l / 40);
    t.retangulo(static_cast<int>(d.toqueX * l) - r, static_cast<int>(d.toqueY * a) - r, 2 * r, 2 * r, 255, 255, 255);
  }
  int qual = std::clamp(d.qualidade, 1, 100);
  q.largura = l;
  q.altura = a;
#ifdef _WIN32
  q.jpeg = jpegCinza(rgb_, l, a, qual);
  (void)erro;
  return true;
#else
  unsigned char* saida = nullptr;
  unsigned long tamanho = 0;
  // A pitch of 0 means rows packed without padding. With saida null TurboJPEG allocates the output
  // itself, so both ways out must release it with tjFree.
  if (tjCompress2(tj_, reinterpret_cast<const unsigned char*>(rgb_.data()), l, 0, a, TJPF_RGB, &saida, &tamanho,
                  TJSAMP_420, qual, TJFLAG_FASTDCT) != 0) {
    erro = tjGetErrorStr2(tj_);
    if (saida) tjFree(saida);
    return false;
  }
  q.jpeg.assign(reinterpret_cast<const char*>(saida), tamanho);
  tjFree(saida);
  return true;
#endif
}

}  // namespace agente
