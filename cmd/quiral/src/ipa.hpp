#pragma once
#include <string>

#include "estado.hpp"
#include "os/erro.hpp"
#include "painel/multipart.hpp"

namespace quiral {

// Keeps an uploaded runner app package as dados/BrascaQuiral.ipa and asks for
// the preparation to run again. Each upload is written to a file of its own
// and flushed before it replaces the old package, so two uploads at once
// never mix and a failed one leaves the previous package as it was.
os::Erro guardarIPA(const std::string& dados, Estado& estado, painel::Leitor& pacote);

}  // namespace quiral
