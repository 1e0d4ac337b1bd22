#pragma once
// A cancellation context: ends when cancelled, when its deadline passes or
// when its parent ends. Copies share one state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "os/erro.hpp"

namespace os {

extern const Erro ErrCancelado;      // "contexto cancelado"
extern const Erro ErrPrazoEsgotado;  // "prazo esgotado"

using Relogio = std::chrono::steady_clock;
using Duracao = std::chrono::steady_clock::duration;

class Contexto;

// Removes a callback registered with aoTerminar when it goes. If the callback
// is running on another thread at that moment, waits for it to return, so the
// callback never outlives what it touches.
class Registro {
 public:
  Registro() = default;
  Registro(Registro&&) noexcept;
  Registro& operator=(Registro&&) noexcept;
  ~Registro();
  void soltar();

 private:
  friend class Contexto;
  std::shared_ptr<struct EstadoContexto> estado_;
  uint64_t id_ = 0;
};

// Ends the context it came with (idempotent, safe from any thread).
class Cancelar {
 public:
  Cancelar() = default;
  void operator()() const;
  explicit operator bool() const { return estado_ != nullptr; }

 private:
  friend class Contexto;
  std::shared_ptr<struct EstadoContexto> estado_;
};

class Contexto {
 public:
  // A context that never ends.
  static Contexto fundo();
  static std::pair<Contexto, Cancelar> comCancelamento(const Contexto& pai);
  static std::pair<Contexto, Cancelar> comLimite(const Contexto& pai, Duracao limite);

  Contexto() : Contexto(fundo()) {}

  bool terminado() const;
  // ErrCancelado or ErrPrazoEsgotado once ended; no error before.
  Erro erro() const;
  std::optional<Relogio::time_point> prazo() const;

  // Waits up to d. True when the whole time passed, false when the context
  // ended first.
  bool esperar(Duracao d) const;
  // Waits until the context ends.
  void esperarFim() const;

  // Calls f once when the context ends (at once, on this thread, when it
  // already has).
  [[nodiscard]] Registro aoTerminar(std::function<void()> f) const;

 private:
  explicit Contexto(std::shared_ptr<EstadoContexto> e) : estado_(std::move(e)) {}
  std::shared_ptr<EstadoContexto> estado_;
};

}  // namespace os
