/*
 * Splits a multipart form body into parts while it is still arriving. A caller alternates between
 * proxima, which moves to the next part and parses its headers, and ler, which hands out that
 * part's content until it gives 0. Both work on one buffer, buf_, in which ini_ marks the first
 * unconsumed byte, and call encher when the bytes at hand cannot settle what comes next. Content
 * that might be the start of a delimiter is held back until more bytes decide.
 */
#include "painel/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace painel {

namespace {

constexpr size_t kPedaco = 64 * 1024;
constexpr size_t kMaxCabecalhos = 16 * 1024;

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "valor; a=b; c=\"d\"" -> the value and the parameters (names lower-cased).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> analisarCampo(std::string_view s) {
  // Quoted values are read up to the closing quote, so name="a;b" gives a;b, and a backslash makes
  // the next character literal. A parameter without an equals sign is dropped.
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = s.find(';');
  std::string valor = minusculas(aparar(s.substr(0, i)));
  while (i != std::string_view::npos && i < s.size()) {
    ++i;  // past ';'
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t igual = i;
    while (igual < s.size() && s[igual] != '=' && s[igual] != ';') ++igual;
    std::string nome = minusculas(aparar(s.substr(i, igual - i)));
    if (igual >= s.size() || s[igual] == ';') {
      i = igual < s.size() ? igual : std::string_view::npos;
      continue;
    }
    size_t j = igual + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    std::string v;
    if (j < s.size() && s[j] == '"') {
      ++j;
      while (j < s.size() && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < s.size()) ++j;
        v += s[j++];
      }
      if (j < s.size()) ++j;  // closing quote
      while (j < s.size() && s[j] != ';') ++j;
    } else {
      size_t k = j;
      while (k < s.size() && s[k] != ';') ++k;
      v = std::string(aparar(s.substr(j, k - j)));
      j = k;
    }
    if (!nome.empty()) params.emplace_back(std::move(nome), std::move(v));
    i = j < s.size() ? j : std::string_view::npos;
  }
  return {valor, params};
}

// The name must be given in lower case, as analisarCampo stores it. The first of duplicate
// parameters wins, and the pointer lives only as long as the list.
const std::string* parametro(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view nome) {
  for (auto& [k, v] : ps)
    if (k == nome) return &v;
  return nullptr;
}

}  // namespace

std::string fronteiraDe(std::string_view contentType) {
  auto [tipo, params] = analisarCampo(contentType);
  if (tipo != "multipart/form-data") return {};
  const std::string* f = parametro(params, "boundary");
  if (!f || f->empty() || f->size() > 200) return {};
  return *f;
}

// The buffer starts with a line end that the source never sent: a body that opens directly with
// the boundary then matches the delimiter, which includes CR LF, like any later one.
LeitorMultipart::LeitorMultipart(Leitor fonte, std::string fronteira)
    : fonte_(std::move(fonte)), delimitador_("\r\n--" + fronteira), buf_("\r\n") {}

// May move or reallocate buf_ and reset ini_, so views and positions taken before a call are void
// after it; the callers' loops take them anew each round. Consumed bytes are dropped only once
// they make up half of the buffer, which keeps the copying low.
os::Erro LeitorMultipart::encher() {
  if (ini_ > 0 && ini_ >= buf_.size() / 2) {
    buf_.erase(0, ini_);
    ini_ = 0;
  }
  size_t antes = buf_.size();
  buf_.resize(antes + kPedaco);
  auto [n, e] = fonte_(buf_.data() + antes, kPedaco);
  buf_.resize(antes + n);
  if (e) return e;
  if (n == 0) fimFonte_ = true;
  return {};
}

std::pair<bool, os::Erro> LeitorMultipart::achar() {
  for (;;) {
    size_t p = std::string_view(buf_).find(delimitador_, ini_);
    if (p == std::string_view::npos) {
      // Keep only what could still be the start of a delimiter.
      size_t guardar = std::min(buf_.size() - ini_, delimitador_.size() - 1);
      // With a delimiter of 7 bytes at most the last 6 stay, since a whole one would have been
      // found; a delimiter cut between two reads is thus still recognised.
      ini_ = buf_.size() - guardar;
      if (fimFonte_) return {false, os::Erro::novo("multipart: fronteira não encontrada")};
      if (auto e = encher()) return {false, e};
      continue;
    }
    ini_ = p;
    // After the delimiter: "--" (the end), or blanks and a line end.
    for (;;) {
      std::string_view resto = std::string_view(buf_).substr(ini_ + delimitador_.size());
      if (resto.substr(0, 2) == "--") {
        terminado_ = true;
        // Whatever follows the closing delimiter in the buffer is dropped, and terminado_ makes
        // later calls to proxima end at once.
        ini_ = buf_.size();
        return {false, {}};
      }
      size_t k = 0;
      while (k < resto.size() && k < 256 && (resto[k] == ' ' || resto[k] == '\t')) ++k;
      if (resto.substr(k, 1) == "\n") {
        ini_ += delimitador_.size() + k + 1;
        return {true, {}};
      }
      if (resto.substr(k, 2) == "\r\n") {
        ini_ += delimitador_.size() + k + 2;
        return {true, {}};
      }
      // Fewer than two bytes after the blanks decide nothing yet: an empty rest, a lone CR or a
      // lone hyphen may still become a valid ending, so more is read. Any other byte is already
      // malformed.
      bool incompleto = resto.size() - k < 2 && (resto.size() == k || resto[k] == '\r' || resto[k] == '-');
      if (!incompleto || k >= 256) return {false, os::Erro::novo("multipart: fronteira malformada")};
      if (fimFonte_) return {false, os::Erro::novo("multipart: corpo cortado")};
      if (auto e = encher()) return {false, e};
    }
  }
}

os::Erro LeitorMultipart::lerCabecalhos(Parte& parte) {
  parte = Parte{};
  size_t fim;
  for (;;) {
    std::string_view v(buf_);
    if (v.substr(ini_, 2) == "\r\n") {  // no headers at all
      fim = ini_;
      break;
    }
    fim = v.find("\r\n\r\n", ini_);
    if (fim != std::string_view::npos) {
      // Steps over the last header's own line end, so that in both cases fim points at the blank
      // line and the content starts two bytes later.
      fim += 2;
      break;
    }
    if (buf_.size() - ini_ > kMaxCabecalhos) return os::Erro::novo("multipart: cabeçalhos grandes demais");
    if (fimFonte_) return os::Erro::novo("multipart: corpo cortado");
    if (auto e = encher()) return e;
  }
  std::string_view bloco = std::string_view(buf_).substr(ini_, fim - ini_);
  ini_ = fim + 2;
  while (!bloco.empty()) {
    size_t nl = bloco.find("\r\n");
    std::string_view linha = bloco.substr(0, nl);
    bloco = nl == std::string_view::npos ? std::string_view() : bloco.substr(nl + 2);
    size_t dois = linha.find(':');
    if (dois == std::string_view::npos) continue;
    std::string nome = minusculas(aparar(linha.substr(0, dois)));
    std::string_view valor = aparar(linha.substr(dois + 1));
    if (nome == "content-disposition") {
      auto [tipo, params] = analisarCampo(valor);
      if (auto* n = parametro(params, "name")) parte.nome = *n;
      if (auto* a = parametro(params, "filename")) {
        parte.arquivo = *a;
        parte.temArquivo = true;
      }
    } else if (nome == "content-type") {
      parte.tipo = std::string(valor);
    }
  }
  return {};
}

// Gives at most what surely is content, often less than n. With a delimiter of 7 bytes and 10
// unconsumed bytes without a match, 4 go out and 6 wait. At the end ini_ stays on the delimiter,
// where achar finds it.
std::pair<size_t, os::Erro> LeitorMultipart::ler(char* buf, size_t n) {
  if (!naParte_ || fimParte_ || n == 0) return {0, {}};
  for (;;) {
    std::string_view v(buf_);
    size_t p = v.find(delimitador_, ini_);
    size_t disponivel;
    if (p != std::string_view::npos) {
      disponivel = p - ini_;
      if (disponivel == 0) {
        fimParte_ = true;
        return {0, {}};
      }
    } else {
      size_t tem = buf_.size() - ini_;
      disponivel = tem > delimitador_.size() - 1 ? tem - (delimitador_.size() - 1) : 0;
    }
    if (disponivel > 0) {
      size_t k = std::min(n, disponivel);
      std::memcpy(buf, buf_.data() + ini_, k);
      ini_ += k;
      return {k, {}};
    }
    if (fimFonte_) return {0, os::Erro::novo("multipart: corpo cortado")};
    if (auto e = encher()) return {0, e};
  }
}

std::pair<bool, os::Erro> LeitorMultipart::proxima(Parte& parte) {
  if (terminado_) return {false, {}};
  if (naParte_) {
    // The rest of an unread part has to pass through ler first, which stops exactly at the next
    // delimiter and reports a body that is cut short.
    char lixo[16384];
    for (;;) {
      auto [n, e] = ler(lixo, sizeof lixo);
      if (e) return {false, e};
      if (n == 0) break;
    }
  }
  naParte_ = false;
  auto [achou, e] = achar();
  if (e || !achou) return {false, e};
  if (auto eh = lerCabecalhos(parte)) return {false, eh};
  naParte_ = true;
  fimParte_ = false;
  return {true, {}};
}

}  // namespace painel
