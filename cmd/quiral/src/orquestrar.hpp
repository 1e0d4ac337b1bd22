#pragma once
#include <string>

#include "config.hpp"
#include "estado.hpp"
#include "os/contexto.hpp"

namespace quiral {

// The session loop: follows the cabled handset for the life of the program.
void orquestrar(const os::Contexto& ctx, const std::string& avelo, const std::string& dados,
                const std::string& pastaPrograma, const Config& cfg, Estado& estado);

}  // namespace quiral
