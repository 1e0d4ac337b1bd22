#include "orquestrar.hpp"

namespace quiral {

void orquestrar(const os::Contexto& ctx, const std::string&, const std::string&, const std::string&, const Config&,
                Estado&) {
  ctx.esperarFim();
}

}  // namespace quiral
