#include "pasta_temp.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace teste {

PastaTemp::PastaTemp() {
  std::string modelo = (std::filesystem::temp_directory_path() / "quiral-teste-XXXXXX").string();
  if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp falhou");
  caminho_ = modelo;
}

PastaTemp::~PastaTemp() {
  std::error_code ec;
  std::filesystem::remove_all(caminho_, ec);
}

std::string lerArquivo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void escreverArquivo(const std::filesystem::path& p, const std::string& conteudo) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << conteudo;
}

std::filesystem::path programa(const std::string& relativo) {
  return std::filesystem::path(QUIRAL_BUILD_DIR) / relativo;
}

}  // namespace teste
