#pragma once
// The control routes of the local panel: buttons, gestures, text and the
// upload of the runner app package, each turned into calls on the phone.
// Every other path goes on to the next handler.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controle/controle.hpp"
#include "http/http.hpp"
#include "os/erro.hpp"
#include "painel/multipart.hpp"

namespace painel {

extern const os::Erro ErrPedidoInvalido;  // "pedido inválido"

// What the panel drives: the automation-agent client in the program.
class Telefone {
 public:
  virtual ~Telefone() = default;
  virtual os::Erro AbrirApp(const std::string& bundleId) = 0;
  virtual os::Erro Acoes(const nlohmann::json& acoes) = 0;
  virtual os::Erro Digitar(std::string_view texto) = 0;
  virtual os::Erro Inicio() = 0;
  virtual std::pair<controle::Tamanho, os::Erro> Tamanho() = 0;
  virtual os::Erro TocarBotao(const std::vector<std::string>& nomes) = 0;
};

// Any type with the phone's methods, seen as a Telefone (the agent client
// keeps its own, non-virtual, methods).
template <class T>
class TelefoneDe final : public Telefone {
 public:
  explicit TelefoneDe(T& t) : t_(t) {}
  os::Erro AbrirApp(const std::string& bundleId) override { return t_.AbrirApp(bundleId); }
  os::Erro Acoes(const nlohmann::json& acoes) override { return t_.Acoes(acoes); }
  os::Erro Digitar(std::string_view texto) override { return t_.Digitar(texto); }
  os::Erro Inicio() override { return t_.Inicio(); }
  std::pair<controle::Tamanho, os::Erro> Tamanho() override { return t_.Tamanho(); }
  os::Erro TocarBotao(const std::vector<std::string>& nomes) override { return t_.TocarBotao(nomes); }

 private:
  T& t_;
};

// Takes the uploaded package as a byte stream. A read error of the stream
// that wraps ErrPedidoInvalido is the sender's fault (400).
using AoReceber = std::function<os::Erro(Leitor& pacote)>;

// The largest request body an upload may have: 300 MiB.
inline constexpr size_t kLimiteIPA = 314572800;

class Painel {
 public:
  Painel(Telefone& tel, std::string whatsapp, http::Manipulador resto, AoReceber aoReceberIPA);

  void ServeHTTP(http::Requisicao& req, http::Resposta& resp);
  http::Manipulador manipulador() {
    return [this](http::Requisicao& q, http::Resposta& r) { ServeHTTP(q, r); };
  }

  // The Host values the panel answers; any other gets 403, so that a web page
  // cannot reach the panel through a name that resolves to 127.0.0.1.
  std::vector<std::string> hosts = {"127.0.0.1:47821", "localhost:47821"};
  // The largest upload body.
  size_t limiteIPA = kLimiteIPA;

 private:
  os::Erro botao(const std::string& nome);
  os::Erro gesto(const controle::Gesto& g);
  os::Erro receberIPA(http::Requisicao& req);

  Telefone& tel;
  std::string whatsapp;
  http::Manipulador resto;
  AoReceber AoReceberIPA;
};

std::unique_ptr<Painel> Novo(Telefone& tel, std::string whatsapp, http::Manipulador resto, AoReceber aoReceberIPA);

// Opens the first app of a comma-separated list of bundle ids that opens.
// The last error when none did; no error when the list holds no id.
os::Erro AbrirPrimeiro(Telefone& tel, std::string_view lista);

// No Origin, or one whose host is exactly 127.0.0.1 or localhost (any port).
bool origemLocal(const http::Requisicao& req);

// The request has one Host line and it is one of hosts, whole (the name
// compared without case).
bool hostPermitido(const http::Requisicao& req, const std::vector<std::string>& hosts);

// Decodes a gesture body: x1, y1, x2, y2 within 0..1 and an integer ms, all
// present; a negative ms becomes 0. ErrPedidoInvalido otherwise.
std::pair<controle::Gesto, os::Erro> lerGesto(std::string_view corpo);

}  // namespace painel
