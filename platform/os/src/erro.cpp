/*
 * Models errors as immutable, shared message nodes linked to their causes, with a null node
 * meaning no error. Wrapping adds a node in front, so eh can still find the original by walking
 * the causes.
 */
#include "os/erro.hpp"

namespace os {

Erro Erro::novo(std::string mensagem) {
  return Erro(std::make_shared<const Dados>(Dados{std::move(mensagem), nullptr}));
}

Erro Erro::comCausa(std::string mensagem, Erro causa) {
  return Erro(std::make_shared<const Dados>(Dados{std::move(mensagem), causa.dados_}));
}

Erro Erro::embrulhar(const std::string& prefixo, Erro causa, const std::string& sufixo) {
  std::string texto = prefixo + causa.mensagem() + sufixo;
  return comCausa(std::move(texto), std::move(causa));
}

const std::string& Erro::mensagem() const {
  static const std::string vazio;
  return dados_ ? dados_->mensagem : vazio;
}

Erro Erro::causa() const { return dados_ ? Erro(dados_->causa) : Erro(); }

bool eh(const Erro& erro, const Erro& alvo) {
  // An empty target matches only an empty error.
  if (!alvo) return !erro;
  for (Erro e = erro; e; e = e.causa()) {
    if (e == alvo) return true;
  }
  return false;
}

}  // namespace os
