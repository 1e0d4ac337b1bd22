#pragma once
#include <string>

namespace os::detalhe {

// A suffix no other file made by this or another process is likely to have:
// the process id and random letters (creation still refuses a taken name).
std::string sufixoUnico();

}  // namespace os::detalhe
