/*
 * Builds a tree of cancellable contexts on shared state blocks, where each state ends at most once
 * and keeps the first error it was given. A cancel call, a deadline or the parent's end leads to
 * terminar, which wakes the waiters and then runs the registered callbacks on the calling thread.
 * A child hangs on its parent through one such callback, so an end travels downwards and not up. A
 * state's mutex guards its fields and is released before callbacks run, because they lock states
 * themselves.
 */
#include "os/contexto.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace os {

const Erro ErrCancelado = Erro::novo("contexto cancelado");
const Erro ErrPrazoEsgotado = Erro::novo("prazo esgotado");

struct EstadoContexto {
  std::mutex mu;
  std::condition_variable cv;
  bool fim = false;
  bool chamadasFeitas = false;  // every callback has returned
  std::thread::id executor;     // thread running the callbacks
  Erro erro;
  std::map<uint64_t, std::function<void()>> chamadas;
  // Ids start at 1, so the 0 left in a moved-from Registro matches no callback.
  uint64_t proximo = 1;
  std::optional<Relogio::time_point> prazo;
  std::shared_ptr<EstadoContexto> pai;
  // Declared last and so destroyed first: the child leaves the parent's callbacks before letting
  // go of pai.
  Registro noPai;

  void terminar(const Erro& e) {
    std::map<uint64_t, std::function<void()>> fila;
    {
      std::lock_guard<std::mutex> g(mu);
      if (fim) return;
      fim = true;
      erro = e;
      // Taking the whole map under the lock decides the race with soltar: a callback is either
      // erased before this and does not run, or belongs to this thread.
      fila.swap(chamadas);
      executor = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, f] : fila) {
      try {
        f();
      } catch (...) {
      }
    }
    {
      std::lock_guard<std::mutex> g(mu);
      chamadasFeitas = true;
    }
    cv.notify_all();
  }
};

namespace {

// One thread fires every deadline.
class Temporizador {
 public:
  // Never deleted, since laco runs on a detached thread without an end and keeps using the mutex
  // and queue during process exit.
  static Temporizador& instancia() {
    static Temporizador* t = new Temporizador();  // lives for the process
    return *t;
  }
  void agendar(Relogio::time_point quando, std::weak_ptr<EstadoContexto> alvo) {
    {
      std::lock_guard<std::mutex> g(mu_);
      fila_.push(Item{quando, std::move(alvo)});
      if (!iniciado_) {
        iniciado_ = true;
        std::thread([this] { laco(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Relogio::time_point quando;
    std::weak_ptr<EstadoContexto> alvo;
    bool operator>(const Item& o) const { return quando > o.quando; }
  };
  void laco() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (fila_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto quando = fila_.top().quando;
      // The wait may end early because a nearer deadline was pushed, so the top is read afresh
      // each round.
      if (Relogio::now() < quando) {
        cv_.wait_until(l, quando);
        continue;
      }
      auto alvo = fila_.top().alvo.lock();
      fila_.pop();
      if (alvo) {
        // Callbacks may schedule deadlines, and agendar takes this same mutex.
        l.unlock();
        alvo->terminar(ErrPrazoEsgotado);
        l.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> fila_;
  bool iniciado_ = false;
};

}  // namespace

Registro::Registro(Registro&& o) noexcept : estado_(std::move(o.estado_)), id_(o.id_) { o.id_ = 0; }

Registro& Registro::operator=(Registro&& o) noexcept {
  if (this != &o) {
    soltar();
    estado_ = std::move(o.estado_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registro::~Registro() { soltar(); }

void Registro::soltar() {
  if (!estado_) return;
  auto e = std::move(estado_);
  std::unique_lock<std::mutex> l(e->mu);
  if (e->chamadas.erase(id_) > 0) return;
  // The callback may be running elsewhere, so wait until the whole batch has returned; a callback
  // dropping its own registration would otherwise wait for itself.
  if (e->fim && e->executor != std::this_thread::get_id()) {
    e->cv.wait(l, [&] { return e->chamadasFeitas; });
  }
}

void Cancelar::operator()() const {
  if (estado_) estado_->terminar(ErrCancelado);
}

Contexto Contexto::fundo() {
  static const std::shared_ptr<EstadoContexto> raiz = std::make_shared<EstadoContexto>();
  return Contexto(raiz);
}

static std::shared_ptr<EstadoContexto> filho(const std::shared_ptr<EstadoContexto>& pai) {
  auto e = std::make_shared<EstadoContexto>();
  e->pai = pai;
  {
    std::lock_guard<std::mutex> g(pai->mu);
    e->prazo = pai->prazo;
  }
  return e;
}

std::pair<Contexto, Cancelar> Contexto::comCancelamento(const Contexto& pai) {
  auto e = filho(pai.estado_);
  std::weak_ptr<EstadoContexto> fraco = e;
  // The parent's map holds the child weakly and the parent as a plain pointer, as owning either
  // would form a cycle. With a parent that has already ended, this runs at once and the child
  // comes back ended.
  e->noPai = pai.aoTerminar([fraco, p = pai.estado_.get()] {
    if (auto f = fraco.lock()) {
      Erro erro;
      {
        std::lock_guard<std::mutex> g(p->mu);
        erro = p->erro;
      }
      f->terminar(erro);
    }
  });
  Cancelar c;
  c.estado_ = e;
  return {Contexto(e), c};
}

std::pair<Contexto, Cancelar> Contexto::comLimite(const Contexto& pai, Duracao limite) {
  auto [ctx, cancelar] = comCancelamento(pai);
  auto quando = Relogio::now() + limite;
  {
    std::lock_guard<std::mutex> g(ctx.estado_->mu);
    // A child cannot outlast its parent: with 5 s left there and a limit of 10 s, prazo stays at 5
    // s.
    if (!ctx.estado_->prazo || quando < *ctx.estado_->prazo) ctx.estado_->prazo = quando;
  }
  if (limite <= Duracao::zero()) {
    ctx.estado_->terminar(ErrPrazoEsgotado);
  } else {
    Temporizador::instancia().agendar(quando, ctx.estado_);
  }
  return {ctx, cancelar};
}

bool Contexto::terminado() const {
  std::lock_guard<std::mutex> g(estado_->mu);
  return estado_->fim;
}

Erro Contexto::erro() const {
  std::lock_guard<std::mutex> g(estado_->mu);
  return estado_->erro;
}

std::optional<Relogio::time_point> Contexto::prazo() const {
  std::lock_guard<std::mutex> g(estado_->mu);
  return estado_->prazo;
}

// True means the full time passed with the context still going, false that it ended.
bool Contexto::esperar(Duracao d) const {
  std::unique_lock<std::mutex> l(estado_->mu);
  return !estado_->cv.wait_for(l, d, [&] { return estado_->fim; });
}

void Contexto::esperarFim() const {
  std::unique_lock<std::mutex> l(estado_->mu);
  estado_->cv.wait(l, [&] { return estado_->fim; });
}

Registro Contexto::aoTerminar(std::function<void()> f) const {
  Registro r;
  {
    std::lock_guard<std::mutex> g(estado_->mu);
    if (!estado_->fim) {
      r.estado_ = estado_;
      r.id_ = estado_->proximo++;
      estado_->chamadas.emplace(r.id_, std::move(f));
      return r;
    }
  }
  // Already ended: f runs here, outside the lock, and the Registro returned is empty.
  f();
  return r;
}

}  // namespace os
