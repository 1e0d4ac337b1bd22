#pragma once
// The embedded "web" folder and a static file server over it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace web {

struct Embutido {
  const char* caminho;  // "/index.html"
  std::string_view bytes;
};
extern const Embutido kArquivos[];
extern const std::size_t kQuantos;

// The embedded file at a path ("/" is "/index.html"); none when absent.
std::optional<std::string_view> arquivo(const std::string& caminho);

// Serves the embedded files: "/" gives index.html, "/index.html" redirects to
// "/", anything else absent gives 404 "404 page not found".
void servir(http::Requisicao& req, http::Resposta& resp);

}  // namespace web
