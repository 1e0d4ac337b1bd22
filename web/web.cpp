/*
 * Answers HTTP requests from a table of files built into the program: the path finds the bytes and
 * its extension picks the content type.
 */
#include "web/web.hpp"

namespace web {

std::optional<std::string_view> arquivo(const std::string& caminho) {
  std::string c = caminho == "/" ? "/index.html" : caminho;
  for (std::size_t i = 0; i < kQuantos; ++i)
    if (c == kArquivos[i].caminho) return kArquivos[i].bytes;
  return std::nullopt;
}

static std::string tipoDe(const std::string& caminho) {
  auto ponto = caminho.rfind('.');
  std::string ext = ponto == std::string::npos ? "" : caminho.substr(ponto);
  // The request path "/" has no extension, so it needs its own test.
  if (ext == ".html" || caminho == "/") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

void servir(http::Requisicao& req, http::Resposta& resp) {
  if (req.caminho == "/index.html") {
    // Relative to "/index.html", "./" resolves to "/", also below a path prefix.
    resp.cabecalhos.definir("Location", "./");
    resp.escrever(301, "");
    return;
  }
  auto a = arquivo(req.caminho);
  if (!a) {
    resp.erro(404, "404 page not found");
    return;
  }
  resp.cabecalhos.definir("Content-Type", tipoDe(req.caminho));
  resp.cabecalhos.definir("Cache-Control", "no-cache");
  // HEAD gets the same status and the headers set here, without the bytes.
  resp.escrever(200, req.metodo == "HEAD" ? std::string_view() : *a);
}

}  // namespace web
