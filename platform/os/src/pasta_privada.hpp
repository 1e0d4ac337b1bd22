#pragma once
// The per-user private folder the POSIX backends keep their files in.
#include <string>

namespace os {

// $<variavel>, else $XDG_RUNTIME_DIR/<nome>, else /tmp/<nome>-<euid>; made
// with its missing parents as 0700. Empty when it cannot be made, is not a
// folder (a symbolic link is refused), belongs to another user or is open
// to others.
std::string pastaPrivada(const char* variavel, const std::string& nome);

}  // namespace os
