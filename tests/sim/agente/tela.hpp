#pragma once
// The simulated screen: frames drawn in memory and encoded as JPEG.
#include <cstdint>
#include <string>

namespace agente {

struct Quadro {
  int largura = 0, altura = 0;  // pixels after scaling
  std::string jpeg;
};

struct Desenho {
  int largura = 0, altura = 0;  // the full screen in pixels
  int escala = 100;             // percent
  int qualidade = 25;
  uint64_t numero = 0;          // frame counter, drawn on the frame
  double toqueX = -1, toqueY = -1;  // last touch as fractions; < 0 = none
  bool ruido = false;               // random pixels: frames that do not compress
};

// The scaled size: each side times escala percent, at least one pixel.
int ladoEscalado(int lado, int escala);

class Codificador {
 public:
  Codificador();
  ~Codificador();
  Codificador(const Codificador&) = delete;
  Codificador& operator=(const Codificador&) = delete;
  // False when the encoder failed (the text is in erro).
  bool desenhar(const Desenho& d, Quadro& q, std::string& erro);

 private:
  void* tj_ = nullptr;
  std::string rgb_;
};

}  // namespace agente
