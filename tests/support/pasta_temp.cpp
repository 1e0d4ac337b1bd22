#include "pasta_temp.hpp"

#include "comando_host.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include "os/sistema.hpp"
#endif

namespace teste {

PastaTemp::PastaTemp() {
#ifdef _WIN32
  // No mkdtemp: a name of our own, taken only when the folder is new.
  static std::atomic<unsigned> contador{0};
  std::random_device aleatorio;
  for (int tentativa = 0; tentativa < 100; ++tentativa) {
    auto c = std::filesystem::temp_directory_path() /
             ("quiral-teste-" + std::to_string(os::idProcesso()) + "-" + std::to_string(contador++) + "-" +
              std::to_string(aleatorio()));
    std::error_code ec;
    if (std::filesystem::create_directory(c, ec)) {
      caminho_ = c;
      return;
    }
  }
  throw std::runtime_error("PastaTemp: nenhum nome livre");
#else
  std::string modelo = (std::filesystem::temp_directory_path() / "quiral-teste-XXXXXX").string();
  if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp falhou");
  caminho_ = modelo;
#endif
}

#ifdef _WIN32
namespace {
// Each entry is tried once. A file still open somewhere stays behind pending
// deletion, still listed: a removal that walks the folder again until it is
// empty finds it for ever (under Wine each try also costs the server a
// descriptor while the file is locked, until every program it serves runs
// out of them).
void removerUmaVez(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
    std::vector<std::filesystem::path> filhos;
    for (std::filesystem::directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec))
      filhos.push_back(it->path());
    for (const auto& f : filhos) removerUmaVez(f);
  }
  std::filesystem::remove(p, ec);
}
}  // namespace
#endif

PastaTemp::~PastaTemp() {
#ifdef _WIN32
  removerUmaVez(caminho_);
#else
  std::error_code ec;
  std::filesystem::remove_all(caminho_, ec);
#endif
}

std::filesystem::path pastaDeNotificacoes() {
  static PastaTemp pasta;
  return pasta / "notes";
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

std::string rodarPython(const std::string& script, const std::string& entrada) {
  PastaTemp pasta;
  escreverArquivo(pasta / "oracle.py", script);
  escreverArquivo(pasta / "input.txt", entrada);
  const std::string comando =
      "/usr/bin/python3 '" + (pasta / "oracle.py").string() + "' < '" + (pasta / "input.txt").string() + "'";
  SaidaHost r = rodarNoHost(comando);
  std::string saida = std::move(r.saida);
  if (r.status != 0) throw std::runtime_error("python3 failed: " + saida);
  return saida;
}

std::filesystem::path programa(const std::string& relativo) {
  auto p = std::filesystem::path(QUIRAL_BUILD_DIR) / relativo;
#ifdef _WIN32
  if (!p.has_extension()) p += ".exe";
#endif
  return p;
}

}  // namespace teste
