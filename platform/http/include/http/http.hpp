#pragma once
// A small HTTP/1.1 server (request heads read by one event thread, each
// request handled on a thread of its own, streaming bodies both ways, with
// deadlines and caps) and client (a deadline per call, cancellable by a
// context, never a proxy), over Boost.Beast.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/contexto.hpp"
#include "os/erro.hpp"

namespace http {

class Cabecalhos {
 public:
  // First value of a header, name compared without case; empty when absent.
  std::string obter(std::string_view nome) const;
  bool tem(std::string_view nome) const;
  void definir(std::string nome, std::string valor);  // replaces
  void adicionar(std::string nome, std::string valor);
  const std::vector<std::pair<std::string, std::string>>& itens() const { return itens_; }

 private:
  std::vector<std::pair<std::string, std::string>> itens_;
};

struct Conexao;

class Requisicao {
 public:
  std::string metodo;
  std::string alvo;      // as sent: path and query
  std::string caminho;   // path, without query
  std::string consulta;  // after "?", without it
  Cabecalhos cabecalhos;
  std::string enderecoRemoto;

  // Reads the next piece of the body into buf; 0 at its end.
  std::pair<size_t, os::Erro> ler(char* buf, size_t n);
  // The whole body; an error when it is longer than limite.
  std::pair<std::string, os::Erro> lerTudo(size_t limite);
  bool corpoTerminado() const;

 private:
  friend struct Conexao;
  Conexao* conexao_ = nullptr;
};

class Resposta {
 public:
  Cabecalhos cabecalhos;

  // The whole reply at once, with its length.
  os::Erro escrever(int status, std::string_view corpo);
  // A plain-text error reply: the message and a line feed.
  os::Erro erro(int status, const std::string& mensagem);

  // A reply whose body is streamed: status and headers go now; each piece is
  // written to the client at once; the connection closes at the end.
  os::Erro iniciarFluxo(int status);
  os::Erro enviar(std::string_view pedaco);
  // Writes what the client's connection takes now, without waiting: the
  // bytes taken (0 when it is full, or where it cannot be asked without
  // waiting), or the error of a client that left.
  std::pair<size_t, os::Erro> enviarSemEsperar(std::string_view pedaco);
  // True once the client has closed the connection or it broke; checked
  // without blocking, so a long stream can let go of a client that left
  // while there was nothing to send.
  bool clienteFoiEmbora();

  bool enviada() const { return enviada_; }

 private:
  friend struct Conexao;
  Conexao* conexao_ = nullptr;
  bool enviada_ = false;
  bool fluxo_ = false;
};

using Manipulador = std::function<void(Requisicao&, Resposta&)>;

// What a client may take of a server. A connection that runs past a deadline
// is closed; a zero deadline is none.
struct LimitesServidor {
  // From the connection's start until its request head is whole.
  os::Duracao prazoCabecalho = std::chrono::seconds(20);
  // A kept-alive connection waiting for its next request; from its first
  // byte on, the head has prazoCabecalho.
  os::Duracao prazoOcioso = std::chrono::seconds(60);
  // Each read of a body must bring bytes, and each write take bytes, within
  // these; a stream may run for as long as it keeps moving.
  os::Duracao prazoCorpo = std::chrono::seconds(60);
  os::Duracao prazoEscrita = std::chrono::seconds(60);
  // Requests handled at once; a request beyond gets 503 at once.
  size_t maxAtendendo = 64;
  // Connections open at once (also kept below the descriptor limit). At the
  // cap, a new connection closes the one that has waited longest for a
  // request; while every one is being handled, the rest wait in the listen
  // queue.
  size_t maxConexoes = 1024;
  size_t limiteCabecalho = 64 * 1024;
  // A larger declared body gets 413; a larger chunked one fails its read.
  std::uint64_t limiteCorpo = std::uint64_t{1} << 30;
};

class Servidor {
 public:
  // Serves on a listening descriptor it takes over.
  Servidor(int descritorEscuta, Manipulador manipulador, LimitesServidor limites = {});
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Accepts until parar() or a listener failure (its error); call it once.
  os::Erro servir();
  // From any thread: ends servir() and every connection.
  void parar();

 private:
  struct Dados;
  std::unique_ptr<Dados> d_;
};

// ---- client ----

struct Pedido {
  std::string metodo = "GET";
  std::string url;  // http://host:port/path?query
  Cabecalhos cabecalhos;
  std::string corpo;
  bool comCorpo = false;
};

struct RespostaCliente {
  int status = 0;
  Cabecalhos cabecalhos;
  std::string corpo;
};

class Cliente {
 public:
  // limiteTotal bounds every call as a whole; zero = no overall limit (each
  // call brings its own through its context).
  explicit Cliente(os::Duracao limiteTotal = os::Duracao::zero()) : limite_(limiteTotal) {}
  // The reply body is read whole (up to limiteCorpo bytes).
  std::pair<RespostaCliente, os::Erro> fazer(const os::Contexto& ctx, const Pedido& pedido,
                                             size_t limiteCorpo = 64u << 20) const;

 private:
  os::Duracao limite_;
};

// A read with a wait of its own that found nothing yet: "nada ainda".
extern const os::Erro ErrNadaAinda;

// A reply whose body is read piece by piece (an endless stream, say).
class Fluxo {
 public:
  ~Fluxo();
  int status() const;
  const Cabecalhos& cabecalhos() const;
  // Next piece of the body; 0 at its end.
  std::pair<size_t, os::Erro> ler(char* buf, size_t n);
  // The same, waiting no longer than about espera for bytes: {0,
  // ErrNadaAinda} when none came (the stream goes on).
  std::pair<size_t, os::Erro> ler(char* buf, size_t n, os::Duracao espera);
  void fechar();

  struct Dados;

 private:
  friend std::pair<std::unique_ptr<Fluxo>, os::Erro> abrirFluxo(const os::Contexto&, const Pedido&);
  std::unique_ptr<Dados> d_;
};

// Sends the request and reads the reply's head; the context bounds the whole
// stream (its end closes the connection).
std::pair<std::unique_ptr<Fluxo>, os::Erro> abrirFluxo(const os::Contexto& ctx, const Pedido& pedido);

// Status line texts ("Not Found").
std::string textoStatus(int status);

}  // namespace http
