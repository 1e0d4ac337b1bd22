#pragma once
// Client of the on-device automation agent: creates the agent session on
// demand and renews it when the agent forgets it, sends the session commands
// one at a time, types in chunks, presses buttons by accessibility name and
// caches the screen size the gestures need.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controle/controle.hpp"
#include "http/http.hpp"
#include "os/contexto.hpp"
#include "os/erro.hpp"

namespace wda {

extern const os::Erro ErrSessaoInvalida;      // "sessão inválida"
extern const os::Erro ErrBotaoNaoEncontrado;  // "botão não encontrado na tela"

// The member of obj named nome, matched exactly and, failing that, without
// regard to case; null when obj is no object or has no such member.
const nlohmann::json* campo(const nlohmann::json& obj, std::string_view nome);

class Cliente {
 public:
  // base without its trailing "/" ("http://127.0.0.1:8100").
  explicit Cliente(std::string base);
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  bool Pronto();
  // The screen in points, cached until forgotten. A failure leaves the size
  // zero.
  std::pair<controle::Tamanho, os::Erro> Tamanho();
  void EsquecerTamanho();
  // Drops the session id and the cached size.
  void Esquecer();

  os::Erro Acoes(const nlohmann::json& acoes);
  os::Erro Digitar(std::string_view texto);
  // Clicks the first of nomes found on the screen.
  os::Erro TocarBotao(const std::vector<std::string>& nomes);
  os::Erro Inicio();
  os::Erro AbrirApp(const std::string& bundleId);
  os::Erro AjustarImagem(int fps, int escala, int qualidade);

  // The error text's share of a reply body: its first 200 bytes, not cut
  // inside a character.
  static std::string truncar(std::string_view corpo);

 private:
  os::Erro chamar(os::Duracao limite, const std::string& metodo, const std::string& caminho,
                  const nlohmann::json* corpo, nlohmann::json* alvo);
  std::pair<std::string, os::Erro> garantirSessao();
  os::Erro semFila(os::Duracao limite, const std::string& metodo, const std::string& caminho,
                   const nlohmann::json* corpo, nlohmann::json* alvo);
  os::Erro comSessao(os::Duracao limite, const std::string& metodo, const std::string& caminho,
                     const nlohmann::json* corpo, nlohmann::json* alvo);

  std::string base;
  http::Cliente http;  // no overall limit: each call brings its own
  std::mutex fila;     // held for the whole of one session command
  std::mutex mu;       // guards sessao and tam; never held during a request
  std::string sessao;
  controle::Tamanho tam;
};

// The agent client for base.
std::unique_ptr<Cliente> Novo(std::string base);

}  // namespace wda
