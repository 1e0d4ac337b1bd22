#pragma once
// An upload of the runner app package written straight to a socket, for
// bodies the ordinary client cannot send: chunked, or hundreds of MiB made
// piece by piece.
#include <utility>  // before asio: its headers use std::exchange
#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace teste {

// POSTs to 127.0.0.1:porta/api/ipa a multipart form whose field "ipa" holds
// "a.ipa" (the ZIP signature and filler), with a body of exactly total
// bytes, chunked or with its Content-Length; gives the whole reply.
inline std::string uploadCru(int porta, size_t total, bool comTamanho) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)});
  const std::string ini = "--f\r\nContent-Disposition: form-data; name=\"ipa\"; filename=\"a.ipa\"\r\n\r\nPK\x03\x04";
  const std::string fim = "\r\n--f--\r\n";
  std::string h = "POST /api/ipa HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                  "\r\nContent-Type: multipart/form-data; boundary=f\r\n";
  h += comTamanho ? "Content-Length: " + std::to_string(total) + "\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
  boost::system::error_code ec;
  asio::write(s, asio::buffer(h), ec);
  auto pedaco = [&](const std::string& b) {
    if (ec) return;
    if (comTamanho) {
      asio::write(s, asio::buffer(b), ec);
      return;
    }
    char tam[32];
    std::snprintf(tam, sizeof tam, "%zx\r\n", b.size());
    asio::write(s, std::vector<asio::const_buffer>{asio::buffer(tam, std::strlen(tam)), asio::buffer(b),
                                                    asio::buffer("\r\n", 2)},
                ec);
  };
  pedaco(ini);
  const std::string bloco(1 << 20, 'z');
  size_t enviados = ini.size();
  while (!ec && enviados + bloco.size() + fim.size() <= total) {
    pedaco(bloco);
    enviados += bloco.size();
  }
  if (total > enviados + fim.size()) pedaco(std::string(total - enviados - fim.size(), 'z'));
  pedaco(fim);
  if (!ec && !comTamanho) asio::write(s, asio::buffer("0\r\n\r\n", 5), ec);
  std::string r;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    r.append(buf, n);
    size_t cab = r.find("\r\n\r\n");
    if (cab == std::string::npos) continue;
    size_t cl = r.find("Content-Length: ");
    size_t tamanho = cl < cab ? std::stoul(r.substr(cl + 16)) : 0;
    if (r.size() >= cab + 4 + tamanho) break;
  }
  return r;
}

}  // namespace teste
