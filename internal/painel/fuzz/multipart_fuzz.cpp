// Fuzz entry for the streaming multipart reader: the first line is the
// request's Content-Type, the two bytes after it the piece sizes of the
// source and of the reads, the rest the body. The body is read whole once in
// those pieces and once in one piece and a large read; both readings must
// find the same parts, contents and outcome, and no read may give more than
// was asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "painel/multipart.hpp"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

struct Leitura {
  std::vector<std::string> campos;  // name, file name, type and content of each part
  bool erro = false;
};

Leitura lerTudo(const std::string& corpo, const std::string& fronteira, size_t passo, size_t leitura) {
  auto pos = std::make_shared<size_t>(0);
  painel::Leitor fonte = [&corpo, passo, pos](char* buf, size_t n) -> std::pair<size_t, os::Erro> {
    size_t k = std::min({n, passo, corpo.size() - *pos});
    std::memcpy(buf, corpo.data() + *pos, k);
    *pos += k;
    return {k, {}};
  };
  painel::LeitorMultipart m(fonte, fronteira);
  Leitura l;
  std::vector<char> buf(leitura);
  for (int partes = 0; partes < 10000; ++partes) {
    painel::Parte p;
    auto [tem, e] = m.proxima(p);
    if (e) {
      l.erro = true;
      return l;
    }
    if (!tem) return l;
    std::string c;
    for (;;) {
      auto [n, el] = m.ler(buf.data(), buf.size());
      if (n > buf.size()) fault("a read gave more than was asked for");
      if (el) {
        l.erro = true;
        return l;
      }
      if (n == 0) break;
      c.append(buf.data(), n);
    }
    l.campos.insert(l.campos.end(), {p.nome, p.arquivo, std::string(p.temArquivo ? "1" : "0"), p.tipo, c});
  }
  fault("more parts than bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t fimTipo = in.find('\n');
  if (fimTipo == std::string::npos || in.size() < fimTipo + 3) return 0;
  const std::string fronteira = painel::fronteiraDe(std::string_view(in).substr(0, fimTipo));
  if (fronteira.empty()) return 0;
  const size_t passo = static_cast<unsigned char>(in[fimTipo + 1]) % 64 + 1;
  const size_t leitura = static_cast<unsigned char>(in[fimTipo + 2]) % 64 + 1;
  const std::string corpo = in.substr(fimTipo + 3);
  const Leitura aos_pedacos = lerTudo(corpo, fronteira, passo, leitura);
  const Leitura inteiro = lerTudo(corpo, fronteira, corpo.size() + 1, 1 << 16);
  if (aos_pedacos.erro != inteiro.erro || aos_pedacos.campos != inteiro.campos)
    fault("the reading depends on how the body is cut");
  return 0;
}
