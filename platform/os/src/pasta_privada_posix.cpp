/*
 * Picks a folder path from the environment or /tmp, creates it level by level, then judges the
 * finished folder with lstat before handing the path back.
 */
#include "pasta_privada.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace os {

std::string pastaPrivada(const char* variavel, const std::string& nome) {
  std::string pasta;
  if (const char* d = std::getenv(variavel); d && *d) {
    pasta = d;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    pasta = std::string(x) + "/" + nome;
  } else {
    pasta = "/tmp/" + nome + "-" + std::to_string(::geteuid());
  }
  while (pasta.size() > 1 && pasta.back() == '/') pasta.pop_back();
  // Parents as needed, the folder itself private.
  for (std::size_t i = 1; i <= pasta.size(); ++i) {
    // "/tmp/a/b" is made as "/tmp", "/tmp/a" and "/tmp/a/b"; starting at 1 skips the empty part
    // before the root slash.
    if (i == pasta.size() || pasta[i] == '/') {
      std::string parte = pasta.substr(0, i);
      if (::mkdir(parte.c_str(), 0700) != 0 && errno != EEXIST) return "";
    }
  }
  struct stat st {};
  // mkdir tolerates EEXIST, so a folder that was already there is vetted only here.
  if (::lstat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return "";
  return pasta;
}

}  // namespace os
