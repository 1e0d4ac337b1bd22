#pragma once
// Error values: a message and an optional wrapped cause. Sentinel errors are
// compared by identity, also through the chain of wrapped causes.
#include <memory>
#include <string>

namespace os {

class Erro {
 public:
  Erro() = default;  // no error

  static Erro novo(std::string mensagem);
  // An error whose text is already formed (usually holding the cause's text)
  // and that keeps the cause for identity tests.
  static Erro comCausa(std::string mensagem, Erro causa);
  // prefixo + causa's text + sufixo, keeping the cause.
  static Erro embrulhar(const std::string& prefixo, Erro causa, const std::string& sufixo = "");

  explicit operator bool() const { return dados_ != nullptr; }
  const std::string& mensagem() const;
  Erro causa() const;

  // Same error value (identity, not text).
  bool operator==(const Erro& outro) const { return dados_ == outro.dados_; }

 private:
  struct Dados {
    std::string mensagem;
    std::shared_ptr<const Dados> causa;
  };
  explicit Erro(std::shared_ptr<const Dados> d) : dados_(std::move(d)) {}
  std::shared_ptr<const Dados> dados_;
};

// True when erro is alvo or wraps it somewhere down its chain.
bool eh(const Erro& erro, const Erro& alvo);

}  // namespace os
