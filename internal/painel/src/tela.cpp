#include "painel/tela.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace painel {

namespace {

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool saltoASalto(const std::string& nome) {
  static const char* const kNomes[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                       "te", "trailer", "upgrade", "content-length"};
  std::string n = minusculas(nome);
  for (const char* k : kNomes)
    if (n == k) return true;
  return false;
}

// Pieces waiting for the client, each tagged with the frame it belongs to.
struct Fila {
  struct Pedaco {
    uint64_t quadro;
    std::string bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Pedaco> pedacos;
  size_t bytes = 0;
  uint64_t quadroAtual = 0;     // the frame the reader is filling
  uint64_t quadroEnviando = 0;  // the frame the client is being sent
  bool fimOrigem = false;
  bool clienteSaiu = false;
  // While the client keeps up, the reader writes each piece to it as it is
  // read, without waiting. Once a write would wait, the writer takes over
  // the writing (and its waiting) until it has caught up; the reader reads on.
  bool escritorEnvia = false;

  void acrescentar(uint64_t quadro, std::string_view b) {
    if (b.empty()) return;
    if (!pedacos.empty() && pedacos.back().quadro == quadro && pedacos.back().bytes.size() < 65536) {
      pedacos.back().bytes.append(b);
    } else {
      pedacos.push_back({quadro, std::string(b)});
    }
    bytes += b.size();
  }

  // A frame just ended: of the whole frames the client has not begun, the
  // newest two stay (a brief hiccup loses nothing) and older ones go.
  void quadroTerminado() {
    ++quadroAtual;
    if (quadroAtual < 3) return;
    uint64_t guardarDesde = quadroAtual - 2;
    for (auto it = pedacos.begin(); it != pedacos.end();) {
      if (it->quadro < guardarDesde && it->quadro != quadroEnviando) {
        bytes -= it->bytes.size();
        it = pedacos.erase(it);
      } else {
        ++it;
      }
    }
  }
};

}  // namespace

DivisorMjpeg::DivisorMjpeg(const std::string& fronteira) : delim_(fronteira.empty() ? "" : "--" + fronteira) {
  const size_t m = delim_.size();
  salto_.fill(static_cast<uint8_t>(std::min<size_t>(m, 255)));
  for (size_t i = 0; i + 1 < m; ++i)
    salto_[static_cast<unsigned char>(delim_[i])] = static_cast<uint8_t>(std::min<size_t>(m - 1 - i, 255));
}

// The first whole delimiter in d at or after de; npos when none.
size_t DivisorMjpeg::acharDelimitador(std::string_view d, size_t de) const {
  const size_t m = delim_.size();
  const char* t = d.data();
  const char ultimo = delim_[m - 1];
  for (size_t q = de; q + m <= d.size(); q += salto_[static_cast<unsigned char>(t[q + m - 1])]) {
    if (t[q + m - 1] == ultimo && std::memcmp(t + q, delim_.data(), m - 1) == 0) return q;
  }
  return std::string_view::npos;
}

void DivisorMjpeg::passar(std::string_view pedaco, const std::function<void(std::string_view)>& parte,
                          const std::function<void()>& inicio) {
  if (delim_.empty() || pedaco.empty()) {
    parte(pedaco);
    return;
  }
  std::string junto;
  std::string_view d = pedaco;
  if (!guardado_.empty()) {
    junto = std::move(guardado_);
    guardado_.clear();
    junto.append(pedaco);
    d = junto;
  }
  const size_t m = delim_.size();
  size_t emitido = 0;
  // Whole delimiters: those at a line start begin a frame.
  for (size_t q = acharDelimitador(d, 0); q != std::string_view::npos; q = acharDelimitador(d, q + 1)) {
    if (q == 0 ? linhaAntes_ : d[q - 1] == '\n') {
      parte(d.substr(emitido, q - emitido));
      inicio();
      emitido = q;
    }
  }
  // The last bytes, too few for a delimiter: a line start there that may
  // begin one cut by the piece's end is held back.
  size_t p = d.size() >= m ? d.size() - m + 1 : 0;
  if (!(p == 0 && linhaAntes_)) p = p == 0 ? depoisDeNovaLinha(d, 0) : depoisDeNovaLinha(d, p - 1);
  for (; p != std::string_view::npos && p < d.size(); p = depoisDeNovaLinha(d, p)) {
    std::string_view cauda = d.substr(p);
    if (delim_.compare(0, cauda.size(), cauda) == 0) {
      parte(d.substr(emitido, p - emitido));
      guardado_ = std::string(cauda);
      linhaAntes_ = true;
      return;
    }
  }
  parte(d.substr(emitido));
  linhaAntes_ = d.back() == '\n';
}

void DivisorMjpeg::terminar(const std::function<void(std::string_view)>& parte) {
  if (!guardado_.empty()) parte(std::string_view(guardado_));
  guardado_.clear();
}

size_t DivisorMjpeg::depoisDeNovaLinha(std::string_view d, size_t de) {
  if (de >= d.size()) return std::string_view::npos;
  const void* nl = std::memchr(d.data() + de, '\n', d.size() - de);
  if (!nl) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(nl) - d.data()) + 1;
}

std::string fronteiraMjpeg(std::string_view contentType) {
  std::string t = minusculas(contentType);
  size_t pv = t.find(';');
  std::string tipo = t.substr(0, pv);
  while (!tipo.empty() && tipo.back() == ' ') tipo.pop_back();
  while (!tipo.empty() && tipo.front() == ' ') tipo.erase(0, 1);
  if (tipo != "multipart/x-mixed-replace" || pv == std::string::npos) return {};
  size_t b = t.find("boundary=", pv);
  if (b == std::string::npos) return {};
  std::string v(contentType.substr(b + 9));
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.size() > 200) return {};
  return v;
}

http::Pedido dirigirTela(const http::Requisicao& req, const std::string& origem) {
  http::Pedido p;
  p.metodo = req.metodo == "HEAD" ? "HEAD" : "GET";
  std::string base = origem;
  while (!base.empty() && base.back() == '/') base.pop_back();
  p.url = base + "/";
  for (const char* h : {"Accept", "User-Agent"}) {
    std::string v = req.cabecalhos.obter(h);
    if (!v.empty()) p.cabecalhos.definir(h, v);
  }
  return p;
}

void Tela::servir(http::Requisicao& req, http::Resposta& resp) const {
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  // The head must come within its limit; after that the stream may run on.
  auto [ctxCabeca, cabecaChegou] = os::Contexto::comCancelamento(os::Contexto::fundo());
  std::thread vigia([c = ctxCabeca, cancelar = cancelar, limite = limiteCabecalho] {
    if (c.esperar(limite)) cancelar();
  });
  auto [fluxo, e] = http::abrirFluxo(ctx, dirigirTela(req, origem));
  cabecaChegou();
  vigia.join();
  if (e) {
    resp.erro(502, "sem imagem do Quillo: " + e.mensagem());
    return;
  }
  for (auto& [k, v] : fluxo->cabecalhos().itens())
    if (!saltoASalto(k)) resp.cabecalhos.adicionar(k, v);
  if (resp.iniciarFluxo(fluxo->status())) return;
  if (req.metodo == "HEAD") return;

  Fila fila;
  DivisorMjpeg divisor(fronteiraMjpeg(fluxo->cabecalhos().obter("Content-Type")));
  const size_t limite = limiteFila;
  // A piece just read, under the lock: straight to a client that keeps up
  // (from the read buffer, no copy and no hand-off), else into the queue.
  bool acordarEscritor = false;
  const std::function<void(std::string_view)> parte = [&](std::string_view b) {
    if (b.empty()) return;
    if (!fila.escritorEnvia && !fila.clienteSaiu) {
      fila.quadroEnviando = fila.quadroAtual;
      auto [k, e] = resp.enviarSemEsperar(b);
      if (e) {
        fila.clienteSaiu = true;
        return;
      }
      if (k == b.size()) return;
      b.remove_prefix(k);
      fila.escritorEnvia = true;
      acordarEscritor = true;
    }
    fila.acrescentar(fila.quadroAtual, b);
  };
  const std::function<void()> inicio = [&] { fila.quadroTerminado(); };
  // By pointer: clang before 16 cannot capture a structured binding.
  std::thread leitor([&, fluxo = fluxo.get()] {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      // While the stream is quiet, look now and then whether the client is
      // still there, so that its leaving also lets go of the agent.
      auto [n, el] = fluxo->ler(buf.data(), buf.size(), std::chrono::milliseconds(200));
      std::unique_lock<std::mutex> l(fila.mu);
      if (os::eh(el, http::ErrNadaAinda)) {
        // While the writer writes, its write tells. The look does not wait,
        // so under the lock.
        if (!fila.clienteSaiu && !fila.escritorEnvia && resp.clienteFoiEmbora()) fila.clienteSaiu = true;
        if (!fila.clienteSaiu) continue;
        l.unlock();
        fila.cv.notify_all();
        return;
      }
      // A client slower than the stream: wait for room (dropping frames
      // makes room as soon as a newer one is whole).
      fila.cv.wait(l, [&] { return fila.clienteSaiu || fila.bytes < limite; });
      if (fila.clienteSaiu) return;
      if (n > 0) divisor.passar(std::string_view(buf.data(), n), parte, inicio);
      bool fim = el || n == 0;
      if (fim) {
        divisor.terminar(parte);
        fila.fimOrigem = true;
      }
      fim = fim || fila.clienteSaiu;
      // Woken after the lock is let go, so the writer does not wake only to
      // wait for it.
      bool acordar = fim || acordarEscritor;
      acordarEscritor = false;
      l.unlock();
      if (acordar) fila.cv.notify_all();
      if (fim) return;
    }
  });

  {
    std::unique_lock<std::mutex> l(fila.mu);
    for (;;) {
      fila.cv.wait(l, [&] {
        return fila.clienteSaiu || (fila.escritorEnvia && !fila.pedacos.empty()) ||
               (fila.fimOrigem && !fila.escritorEnvia && fila.pedacos.empty());
      });
      if (fila.clienteSaiu) break;
      if (fila.escritorEnvia && !fila.pedacos.empty()) {
        std::string pedaco = std::move(fila.pedacos.front().bytes);
        fila.quadroEnviando = fila.pedacos.front().quadro;
        fila.pedacos.pop_front();
        fila.bytes -= pedaco.size();
        l.unlock();
        fila.cv.notify_all();  // room for a reader that waits
        bool saiu = static_cast<bool>(resp.enviar(pedaco));
        l.lock();
        if (saiu) break;
        // Caught up: the reader writes again.
        if (fila.pedacos.empty()) fila.escritorEnvia = false;
        continue;
      }
      break;  // the stream ended and all of it went out
    }
    fila.clienteSaiu = true;
  }
  fila.cv.notify_all();
  cancelar();  // closes the upstream connection, which ends a pending read
  leitor.join();
  fluxo->fechar();
}

}  // namespace painel
