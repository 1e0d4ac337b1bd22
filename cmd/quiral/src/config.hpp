#pragma once
#include <string>

namespace quiral {

struct Config {
  std::string Runner = "br.brasca.quiral.pelvetrunner";
  std::string Pelvet = "WebDriverAgentRunner.pelvet";
  std::string WhatsApp = "net.whatsapp.WhatsAppSMB,net.whatsapp.WhatsApp";
  std::string Udid;
  int FPS = 20;
  int Escala = 60;
  int Qualidade = 50;
};

Config configPadrao();

// The defaults as written to a new config.json.
std::string configPadraoJSON();

// Sets the fields the JSON object gives (keys matched exactly, else without
// case); anything unusable keeps its value.
void aplicarConfig(Config& c, const std::string& bytes);

// Reads dados/config.json, else seeds it from the program folder's copy or the
// defaults. Never fails.
Config lerConfig(const std::string& dados, const std::string& pastaPrograma);

}  // namespace quiral
