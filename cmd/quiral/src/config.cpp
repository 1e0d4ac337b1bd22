/*
 * Supplies the program's settings by laying the values of a JSON file over built-in defaults.
 * lerConfig finds the text, first in the data folder, then beside the program, then from the
 * defaults themselves, and aplicarConfig copies the recognised keys into a Config through the
 * table in campos(). Unknown keys and values of the wrong type are passed over, so a field keeps
 * what it held before.
 */
#include "config.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "os/sistema.hpp"

namespace quiral {

Config configPadrao() { return Config{}; }

// ordered_json writes the keys in the order they are added here. A new setting needs an entry both
// here and in campos() to be written and read back.
std::string configPadraoJSON() {
  nlohmann::ordered_json j;
  Config c = configPadrao();
  j["runner_bundle"] = c.Runner;
  j["pelvet"] = c.Pelvet;
  j["whatsapp_bundle"] = c.WhatsApp;
  j["udid"] = c.Udid;
  j["fps"] = c.FPS;
  j["escala"] = c.Escala;
  j["qualidade"] = c.Qualidade;
  return j.dump(2);
}

namespace {

bool iguaisSemCaixa(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The cast matters because tolower is undefined for negative char values, which bytes of
  // non-ASCII keys can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Campo {
  const char* chave;
  std::function<void(Config&, const nlohmann::ordered_json&)> definir;
};

void texto(std::string& destino, const nlohmann::ordered_json& v) {
  if (v.is_string()) destino = v.get<std::string>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, hence two
// branches. 30 and -1 are taken, while 3000000000 does not fit an int and 30.0 is a float, so both
// leave the field alone. Whether the number suits the setting is not checked here.
void inteiro(int& destino, const nlohmann::ordered_json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto x = v.get<int64_t>();
    if (x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max()) destino = static_cast<int>(x);
  } else if (v.is_number_unsigned()) {
    auto x = v.get<uint64_t>();
    if (x <= static_cast<uint64_t>(std::numeric_limits<int>::max())) destino = static_cast<int>(x);
  }
}

const std::vector<Campo>& campos() {
  static const std::vector<Campo> c = {
      {"runner_bundle", [](Config& c, auto& v) { texto(c.Runner, v); }},
      {"pelvet", [](Config& c, auto& v) { texto(c.Pelvet, v); }},
      {"whatsapp_bundle", [](Config& c, auto& v) { texto(c.WhatsApp, v); }},
      {"udid", [](Config& c, auto& v) { texto(c.Udid, v); }},
      {"fps", [](Config& c, auto& v) { inteiro(c.FPS, v); }},
      {"escala", [](Config& c, auto& v) { inteiro(c.Escala, v); }},
      {"qualidade", [](Config& c, auto& v) { inteiro(c.Qualidade, v); }},
  };
  return c;
}

// An empty file gives an empty string, while one that cannot be opened or read gives nullopt.
std::optional<std::string> lerTudo(const std::string& caminho) {
  std::ifstream f(os::caminhoDe(caminho), std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

void aplicarConfig(Config& c, const std::string& bytes) {
  // The false turns exceptions off, so malformed text comes back as a discarded value and leaves c
  // as it was.
  auto j = nlohmann::ordered_json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // Later keys win, as they are met in the document.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Campo* achado = nullptr;
    for (auto& campo : campos())
      if (it.key() == campo.chave) achado = &campo;
    // Letter case is ignored only when no exact name matched. With "FPS": 30 followed by "fps":
    // 20, both reach the same field and 20 stays.
    if (!achado)
      for (auto& campo : campos())
        if (iguaisSemCaixa(it.key(), campo.chave)) {
          achado = &campo;
          break;
        }
    if (achado) achado->definir(c, it.value());
  }
}

Config lerConfig(const std::string& dados, const std::string& pastaPrograma) {
  Config c = configPadrao();
  std::string caminho = os::juntar(dados, "config.json");
  std::error_code ec;
  if (std::filesystem::is_regular_file(os::caminhoDe(caminho), ec)) {
    // A readable file here settles the matter even when it is empty or malformed: the defaults
    // then apply and the file is not rewritten.
    if (auto bytes = lerTudo(caminho)) {
      aplicarConfig(c, *bytes);
      return c;
    }
  }
  std::string bytes;
  auto aoLado = pastaPrograma.empty() ? std::nullopt : lerTudo(os::juntar(pastaPrograma, "config.json"));
  if (aoLado && !aoLado->empty()) bytes = *aoLado;
  else bytes = configPadraoJSON();
  // Leaves a copy in the data folder, which the next start reads first. The settings returned come
  // from bytes, not from the written file.
  os::escreverArquivo(caminho, bytes, 0644);
  aplicarConfig(c, bytes);
  return c;
}

}  // namespace quiral
