/*
 * Encodes an RGB image as a greyscale baseline JPEG held in one string. jpegCinza scales the
 * quantisation table to the quality, writes the headers, then takes the image in 8 by 8 blocks
 * through transform, quantisation and Huffman coding. The headers carry the same arrays the
 * encoder codes with, so a decoder rebuilds matching codes. Bits appends straight to the output,
 * so nothing else may write to it between the first block and fechar.
 */
#include "jpeg_simples.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace agente {

namespace {

// Place in the zigzag scan -> index in row order: entry 2 is 8, the start of the second row.
const uint8_t kZigue[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The luminance table of the JPEG standard's annex K, in natural order.
const uint8_t kQuantBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Number of codes of each length from 1 to 16 bits. The counts must add up to the size of the
// value table, here 12, since montarCodigos reads that many values.
const uint8_t kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// The high four bits of a symbol are a run of zeros, the low four the category of the value after
// it.
const uint8_t kAcVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14,
    0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09,
    0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a,
    0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65,
    0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

struct Codigo {
  uint16_t bits = 0;
  uint8_t tamanho = 0;
};

// Canonical codes from the counts per length.
void montarCodigos(const uint8_t* contagens, const uint8_t* valores, Codigo* tabela) {
  // For the DC table, length 2 gets 00; then 1 doubles to 2 and the five codes of length 3 run
  // from 010 to 110.
  uint16_t codigo = 0;
  int k = 0;
  for (int tam = 1; tam <= 16; ++tam) {
    for (int i = 0; i < contagens[tam - 1]; ++i) tabela[valores[k++]] = {codigo++, static_cast<uint8_t>(tam)};
    codigo = static_cast<uint16_t>(codigo << 1);
  }
}

// Packs bits into bytes, highest first. It holds a reference, so the string must outlive it.
class Bits {
 public:
  explicit Bits(std::string& s) : s_(s) {}
  // Writes the low n bits of valor: por(5, 3) adds 1, 0, 1.
  void por(uint32_t valor, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((valor >> i) & 1));
      if (++cheios_ == 8) emitir();
    }
  }
  // Needed after the last block, or up to seven pending bits would be lost.
  void fechar() {
    while (cheios_ != 0) por(1, 1);  // padding with one-bits
  }

 private:
  void emitir() {
    s_ += static_cast<char>(acc_);
    if (acc_ == 0xFF) s_ += '\0';  // a data 0xFF is stuffed
    acc_ = 0;
    cheios_ = 0;
  }
  std::string& s_;
  uint8_t acc_ = 0;
  int cheios_ = 0;
};

// Magnitude category and the bits that follow it.
int categoria(int v) {
  int a = v < 0 ? -v : v, n = 0;
  while (a) ++n, a >>= 1;
  return n;
}
// Negative values are sent as v + 2^n - 1: -5 has category 3 and becomes 2, bits 010, while 5
// stays 101. The leading bit tells the sign.
uint32_t bitsDoValor(int v, int n) { return static_cast<uint32_t>(v < 0 ? v + (1 << n) - 1 : v); }

// High byte first, as JPEG requires.
void por16(std::string& s, int v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

}  // namespace

// rgb must hold largura * altura * 3 bytes with no padding between rows. Each size must fit the 16
// bits the header gives it.
std::string jpegCinza(std::string_view rgb, int largura, int altura, int qualidade) {
  largura = std::max(1, largura);
  altura = std::max(1, altura);
  qualidade = std::clamp(qualidade, 1, 100);
  // Quality 50 gives 100 percent, the base table itself. Quality 25 gives 200, so the first entry
  // becomes (16 * 200 + 50) / 100 = 32; at 100 the clamp raises all entries to 1.
  int escala = qualidade < 50 ? 5000 / qualidade : 200 - 2 * qualidade;
  uint8_t quant[64];
  for (int i = 0; i < 64; ++i) quant[i] = static_cast<uint8_t>(std::clamp((kQuantBase[i] * escala + 50) / 100, 1, 255));

  Codigo dc[256], ac[256];
  montarCodigos(kDcBits, kDcVals, dc);
  montarCodigos(kAcBits, kAcVals, ac);

  std::string s;
  s += "\xFF\xD8";
  // JFIF header.
  s += "\xFF\xE0";
  por16(s, 16);
  // The explicit length keeps the zero bytes, at which a plain += would stop.
  s.append("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  // Quantisation table 0, in zigzag order.
  s += "\xFF\xDB";
  por16(s, 67);
  s += '\0';
  for (int i = 0; i < 64; ++i) s += static_cast<char>(quant[kZigue[i]]);
  // Frame: 8 bits, one component.
  s += "\xFF\xC0";
  por16(s, 11);
  s += '\x08';
  // Height comes before width in this header.
  por16(s, altura);
  por16(s, largura);
  s.append("\x01\x01\x11\x00", 4);
  // Huffman tables: DC 0 and AC 0.
  auto tabela = [&](char classe, const uint8_t* bits, const uint8_t* vals, int n) {
    s += "\xFF\xC4";
    // The length counts its own two bytes, the class byte, 16 counts and n values: 31 for DC.
    por16(s, 2 + 1 + 16 + n);
    s += classe;
    s.append(reinterpret_cast<const char*>(bits), 16);
    s.append(reinterpret_cast<const char*>(vals), static_cast<size_t>(n));
  };
  tabela('\x00', kDcBits, kDcVals, 12);
  tabela('\x10', kAcBits, kAcVals, 162);
  s += "\xFF\xDA";
  por16(s, 8);
  s.append("\x01\x01\x00\x00\x3F\x00", 6);

  // Cosine factors of the forward transform.
  double c[8][8];
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x)
      c[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * 3.14159265358979323846 / 16);

  Bits b(s);
  // The DC value is coded as the difference from the previous block, starting from 0.
  int dcAnterior = 0;
  for (int by = 0; by < altura; by += 8) {
    for (int bx = 0; bx < largura; bx += 8) {
      double bloco[8][8];
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          // Edge blocks repeat the last row and column.
          int px = std::min(bx + x, largura - 1), py = std::min(by + y, altura - 1);
          const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (static_cast<size_t>(py) * largura + px) * 3;
          // Weighted to luminance and shifted from 0..255 to -128..127.
          bloco[y][x] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2] - 128;
        }
      // The transform runs over rows and then columns, which takes 16 products per coefficient
      // instead of 64.
      double linhas[8][8];
      for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
          double t = 0;
          for (int x = 0; x < 8; ++x) t += c[u][x] * bloco[y][x];
          linhas[y][u] = t;
        }
      int coef[64];
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
          double t = 0;
          for (int y = 0; y < 8; ++y) t += c[v][y] * linhas[y][u];
          // Within what the standard tables can code.
          coef[v * 8 + u] = std::clamp(static_cast<int>(std::lround(t / quant[v * 8 + u])), -1023, 1023);
        }
      int dif = coef[0] - dcAnterior;
      dcAnterior = coef[0];
      // Two values within 1023 differ by at most 2046, category 11, the last one kDcVals has.
      int n = categoria(dif);
      b.por(dc[n].bits, dc[n].tamanho);
      if (n) b.por(bitsDoValor(dif, n), n);
      int zeros = 0;
      for (int i = 1; i < 64; ++i) {
        int v = coef[kZigue[i]];
        if (v == 0) {
          ++zeros;
          continue;
        }
        // A symbol can hold a run of at most 15: 18 zeros become one 0xF0 and a run of 2.
        while (zeros >= 16) {
          b.por(ac[0xF0].bits, ac[0xF0].tamanho);  // sixteen zeros
          zeros -= 16;
        }
        int k = categoria(v);
        // Two zeros and then -5 give symbol 0x23, followed by the bits 010.
        int simbolo = (zeros << 4) | k;
        b.por(ac[simbolo].bits, ac[simbolo].tamanho);
        b.por(bitsDoValor(v, k), k);
        zeros = 0;
      }
      // Left out when the last coefficient is not zero, as the block is then already full.
      if (zeros) b.por(ac[0x00].bits, ac[0x00].tamanho);  // end of block
    }
  }
  // Must come before the end marker, which has to start on a whole byte.
  b.fechar();
  s += "\xFF\xD9";
  return s;
}

}  // namespace agente
