#pragma once
// A small baseline JPEG encoder (one grey channel, the standard tables): the
// simulated screen's encoder where no JPEG library is built for the target.
#include <string>
#include <string_view>

namespace agente {

// rgb: largura * altura pixels of three bytes. qualidade 1..100 as libjpeg
// scales its tables.
std::string jpegCinza(std::string_view rgb, int largura, int altura, int qualidade);

}  // namespace agente
