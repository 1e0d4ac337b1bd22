#pragma once
// A multipart/form-data reader that streams: parts are read piece by piece
// from the source, and nothing but one fixed buffer is held in memory.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "os/erro.hpp"

namespace painel {

// A byte stream: fills up to n bytes of buf; 0 at its end.
using Leitor = std::function<std::pair<size_t, os::Erro>(char* buf, size_t n)>;

// The boundary of a "multipart/form-data; boundary=..." content type; empty
// when the type is another or has none.
std::string fronteiraDe(std::string_view contentType);

struct Parte {
  std::string nome;        // the form field's name
  std::string arquivo;     // the file name as sent; empty for a plain field
  bool temArquivo = false; // a filename parameter was given
  std::string tipo;        // Content-Type of the part
};

class LeitorMultipart {
 public:
  LeitorMultipart(Leitor fonte, std::string fronteira);

  // Skips what is left of the current part and moves to the next one. False
  // (and no error) after the closing delimiter; an error when the body is
  // malformed or cut short.
  std::pair<bool, os::Erro> proxima(Parte& parte);
  // Reads the current part's content; 0 at its end.
  std::pair<size_t, os::Erro> ler(char* buf, size_t n);

 private:
  os::Erro encher();                   // appends what the source gives
  std::pair<bool, os::Erro> achar();   // moves past the next delimiter
  os::Erro lerCabecalhos(Parte& parte);

  Leitor fonte_;
  std::string delimitador_;  // CR LF "--" boundary
  std::string buf_;          // bytes read and not yet consumed
  size_t ini_ = 0;           // start of the unconsumed bytes in buf_
  bool fimFonte_ = false;
  bool naParte_ = false;     // inside a part's content
  bool fimParte_ = false;    // the current part's content has ended
  bool terminado_ = false;   // the closing delimiter was seen
};

}  // namespace painel
