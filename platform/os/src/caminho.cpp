/*
 * Converts between UTF-8 text and filesystem paths through char8_t strings, which the library
 * reads as UTF-8 everywhere.
 */
#include "os/sistema.hpp"

namespace os {

std::filesystem::path caminhoDe(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textoDe(const std::filesystem::path& p) {
  std::u8string t = p.u8string();
  return std::string(t.begin(), t.end());
}

}  // namespace os
