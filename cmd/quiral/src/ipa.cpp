/*
 * Streams an upload into a new file in 256 KiB pieces, puts it in place once the reader ends
 * without error, and then raises the redo flag.
 */
#include "ipa.hpp"

#include <vector>

#include "os/arquivo.hpp"
#include "os/log.hpp"
#include "os/sistema.hpp"

namespace quiral {

os::Erro guardarIPA(const std::string& dados, Estado& estado, painel::Leitor& pacote) {
  auto [arq, e] = os::ArquivoNovo::criar(dados, "BrascaQuiral.ipa.novo.", 0666);
  if (e) return e;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [n, el] = pacote(buf.data(), buf.size());
    // Bytes that arrive together with an error are still written before the error ends the copy.
    if (n > 0) {
      if (auto ee = arq->escrever(std::string_view(buf.data(), n))) return ee;
    }
    if (el) return el;  // the partial file goes with arq
    if (n == 0) break;
  }
  if (auto er = arq->colocarEm(os::juntar(dados, "BrascaQuiral.ipa"))) return er;
  estado.pedirRefazer();
  os::log::logf("app do Quillo recebido pela tela");
  return {};
}

}  // namespace quiral
