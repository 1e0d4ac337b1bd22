/*
 * Answers the panel's requests and turns them into calls on the phone. ServeHTTP checks the Host,
 * passes paths outside /api/ to the next handler, then requires POST and a local Origin before it
 * picks the action. Each action returns one error, and ServeHTTP alone maps it to a status: errors
 * that wrap ErrPedidoInvalido are the sender's, the others count as a failure behind the panel. An
 * upload is streamed through the multipart reader to the AoReceberIPA callback without being held
 * whole in memory.
 */
#include "painel/painel.hpp"

#include "wda/wda.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cctype>
#include <cstring>
#include <limits>

namespace painel {

const os::Erro ErrPedidoInvalido = os::Erro::novo("pedido inválido");

// Key names as the agent client matches them: exactly, else without case.
using wda::campo;

namespace {

constexpr size_t kLimiteJson = 1 << 20;

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Keeps ErrPedidoInvalido as the cause, which is what makes os::eh recognise the error later and
// the reply a 400 instead of a 502.
os::Erro invalido(const std::string& porque) { return os::Erro::embrulhar("", ErrPedidoInvalido, ": " + porque); }

// The body as one JSON value; none when it is not JSON.
std::optional<nlohmann::json> lerJson(http::Requisicao& req) {
  auto [corpo, e] = req.lerTudo(kLimiteJson);
  if (e) return std::nullopt;
  auto j = nlohmann::json::parse(corpo, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A text member: absent or null gives "", another type fails.
std::optional<std::string> texto(const nlohmann::json& obj, std::string_view nome) {
  if (!obj.is_object()) return std::nullopt;
  const nlohmann::json* v = campo(obj, nome);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Cuts the directories at either kind of slash first, so that a dot in a folder name does not
// count: "a.b\App.IPA" gives ".ipa", and "a.b/App" gives an empty text.
std::string extensao(std::string_view nome) {
  size_t barra = nome.find_last_of("/\\");
  if (barra != std::string_view::npos) nome.remove_prefix(barra + 1);
  size_t ponto = nome.rfind('.');
  if (ponto == std::string_view::npos) return {};
  std::string e(nome.substr(ponto));
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

Painel::Painel(Telefone& t, std::string w, http::Manipulador r, AoReceber a)
    : tel(t), whatsapp(std::move(w)), resto(std::move(r)), AoReceberIPA(std::move(a)) {}

std::unique_ptr<Painel> Novo(Telefone& tel, std::string whatsapp, http::Manipulador resto, AoReceber aoReceberIPA) {
  return std::make_unique<Painel>(tel, std::move(whatsapp), std::move(resto), std::move(aoReceberIPA));
}

bool hostPermitido(const http::Requisicao& req, const std::vector<std::string>& hosts) {
  // Exactly one Host line, equal to an allowed one as a whole: a second line
  // or trailing text would name another host.
  const std::string* h = nullptr;
  for (auto& [nome, valor] : req.cabecalhos.itens()) {
    if (!iguaisSemCaixa(nome, "Host")) continue;
    if (h) return false;
    h = &valor;
  }
  if (!h) return false;
  for (auto& p : hosts)
    if (iguaisSemCaixa(*h, p)) return true;
  return false;
}

// Takes the origin apart by hand and compares the bare host, so that a longer name such as
// localhost.example does not match. An origin without "://", such as "null", is refused.
bool origemLocal(const http::Requisicao& req) {
  std::string o = req.cabecalhos.obter("Origin");
  if (o.empty()) return true;
  size_t esquema = o.find("://");
  if (esquema == std::string::npos || esquema == 0) return false;
  for (size_t i = 0; i < esquema; ++i) {
    char c = o[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  std::string autoridade = o.substr(esquema + 3);
  autoridade = autoridade.substr(0, autoridade.find_first_of("/?#"));
  if (auto arroba = autoridade.rfind('@'); arroba != std::string::npos) autoridade = autoridade.substr(arroba + 1);
  std::string host, porta;
  if (!autoridade.empty() && autoridade[0] == '[') {
    size_t fecha = autoridade.find(']');
    if (fecha == std::string::npos) return false;
    host = autoridade.substr(1, fecha - 1);
    std::string depois = autoridade.substr(fecha + 1);
    if (!depois.empty()) {
      if (depois[0] != ':') return false;
      porta = depois.substr(1);
    }
  } else {
    size_t dois = autoridade.rfind(':');
    host = autoridade.substr(0, dois);
    if (dois != std::string::npos) porta = autoridade.substr(dois + 1);
  }
  // An empty port passes, as the loop then has nothing to check; anything but digits is refused.
  for (char c : porta)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return host == "127.0.0.1" || host == "localhost";
}

std::pair<controle::Gesto, os::Erro> lerGesto(std::string_view corpo) {
  auto j = nlohmann::json::parse(corpo, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {{}, invalido("gesto não é um objeto JSON")};
  controle::Gesto g;
  double* coords[] = {&g.x1, &g.y1, &g.x2, &g.y2};
  const char* nomes[] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    const nlohmann::json* v = campo(j, nomes[i]);
    if (!v || !v->is_number()) return {{}, invalido(std::string("gesto sem ") + nomes[i])};
    double d = v->get<double>();
    // Written as a negation so that a value that compares false with everything would be refused
    // too; 0 and 1 themselves are allowed.
    if (!(d >= 0 && d <= 1)) return {{}, invalido(std::string(nomes[i]) + " fora de 0..1")};
    *coords[i] = d;
  }
  const nlohmann::json* ms = campo(j, "ms");
  if (!ms || !(ms->is_number_integer() || ms->is_number_unsigned())) return {{}, invalido("gesto sem ms")};
  // The parser stores non-negative integers as unsigned, so a value above the signed maximum has
  // to be capped before the cast or it could turn negative. Negative ones take the other branch:
  // -5 becomes 0.
  if (ms->is_number_unsigned()) {
    auto u = ms->get<uint64_t>();
    g.ms = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  } else {
    g.ms = std::max<int64_t>(0, ms->get<int64_t>());
  }
  return {g, {}};
}

// Blanks around an id are trimmed and empty entries skipped: "a, ,b" tries a and then b. The first
// success ends the search and discards earlier errors.
os::Erro AbrirPrimeiro(Telefone& tel, std::string_view lista) {
  os::Erro ultimo;
  while (true) {
    size_t virgula = lista.find(',');
    std::string_view peca = lista.substr(0, virgula);
    while (!peca.empty() && std::isspace(static_cast<unsigned char>(peca.front()))) peca.remove_prefix(1);
    while (!peca.empty() && std::isspace(static_cast<unsigned char>(peca.back()))) peca.remove_suffix(1);
    if (!peca.empty()) {
      os::Erro e = tel.AbrirApp(std::string(peca));
      if (!e) return {};
      ultimo = e;
    }
    if (virgula == std::string_view::npos) break;
    lista.remove_prefix(virgula + 1);
  }
  return ultimo;
}

// The coordinates arrive as fractions of the screen, so its size is asked for on each gesture
// before anything is sent. A tap has a fixed duration of 60, while a hold is capped at 3000 and a
// drag at 1500, however large ms is.
os::Erro Painel::gesto(const controle::Gesto& g) {
  auto [tela, e] = tel.Tamanho();
  if (e) return e;
  auto [x, y] = controle::ParaPontos(tela, g.x1, g.y1);
  std::string_view tipo = controle::Tipo(g);
  if (tipo == controle::Toque) return tel.Acoes(controle::AcoesToque(x, y, 60));
  if (tipo == controle::Segurar) return tel.Acoes(controle::AcoesToque(x, y, std::min<int64_t>(g.ms, 3000)));
  auto [x2, y2] = controle::ParaPontos(tela, g.x2, g.y2);
  return tel.Acoes(controle::AcoesArrasto(x, y, x2, y2, std::min<int64_t>(g.ms, 1500)));
}

// An unknown name is the sender's error. That includes the empty name ServeHTTP passes on when the
// body is not JSON or has no usable "nome".
os::Erro Painel::botao(const std::string& nome) {
  if (nome == "enviar") {
    os::Erro e = tel.TocarBotao({"Enviar", "Send"});
    // No send button on the screen: the line feed sends in most apps.
    if (e && os::eh(e, wda::ErrBotaoNaoEncontrado)) return tel.Digitar("\n");
    return e;
  }
  if (nome == "inicio") return tel.Inicio();
  if (nome == "voltar") {
    auto [tela, e] = tel.Tamanho();
    if (e) return e;
    return tel.Acoes(controle::GestoVoltar(tela));
  }
  if (nome == "whatsapp") return AbrirPrimeiro(tel, whatsapp);
  return invalido("botão desconhecido: \"" + nome + "\"");
}

os::Erro Painel::receberIPA(http::Requisicao& req) {
  if (!AoReceberIPA) return invalido("upload desligado");
  std::string tamanho = req.cabecalhos.obter("Content-Length");
  if (!tamanho.empty()) {
    // Cleared first because strtoull reports an overflow only by setting errno. A declared length
    // past the limit is refused here before any of the body is read; the counting reader below
    // covers bodies that declare none.
    errno = 0;
    char* fim = nullptr;
    unsigned long long n = std::strtoull(tamanho.c_str(), &fim, 10);
    if (errno != 0 || *fim != '\0' || n > limiteIPA) return invalido("corpo acima de 300 MiB");
  }
  std::string fronteira = fronteiraDe(req.cabecalhos.obter("Content-Type"));
  if (fronteira.empty()) return invalido("o upload não é um formulário multipart");

  // The body, failing past the limit; every failure of it is the sender's.
  size_t lidos = 0;
  Leitor corpo = [&](char* buf, size_t n) -> std::pair<size_t, os::Erro> {
    // At the limit a single byte is probed: a body of exactly limiteIPA bytes ends here normally,
    // and one byte more makes it fail.
    if (lidos >= limiteIPA) {
      char um;
      auto [k, e] = req.ler(&um, 1);
      if (e) return {0, invalido(e.mensagem())};
      if (k > 0) return {0, invalido("corpo acima de 300 MiB")};
      return {0, {}};
    }
    auto [k, e] = req.ler(buf, std::min(n, limiteIPA - lidos));
    lidos += k;
    if (e) return {k, invalido(e.mensagem())};
    return {k, {}};
  };
  LeitorMultipart form(corpo, fronteira);
  Parte parte;
  for (;;) {
    auto [tem, e] = form.proxima(parte);
    if (e) return os::eh(e, ErrPedidoInvalido) ? e : invalido(e.mensagem());
    if (!tem) return invalido("o formulário não tem o arquivo \"ipa\"");
    // Plain fields and other files before the package are passed over; the next call to proxima
    // consumes their content.
    if (parte.nome == "ipa" && parte.temArquivo) break;
  }

  // The file's end is told only once the rest of the body was read and
  // found sound, so that a package is never kept from a refused upload.
  auto lerParte = [&](char* buf, size_t n) -> std::pair<size_t, os::Erro> {
    auto [k, e] = form.ler(buf, n);
    // A read of zero bytes also gives 0, hence the test on n: only a real end of the file starts
    // the check of the remaining parts.
    if (!e && k == 0 && n > 0) {
      Parte outra;
      for (;;) {
        auto [tem, ep] = form.proxima(outra);
        if (ep) {
          e = ep;
          break;
        }
        if (!tem) break;
      }
      // The multipart reader stops asking its source once it has seen the closing delimiter, so
      // what follows is read straight from the body. It still counts towards the limit.
      char resto[4096];
      while (!e) {
        auto [r, er] = corpo(resto, sizeof resto);
        if (er) e = er;
        if (r == 0) break;
      }
    }
    // Errors of the multipart reader itself do not carry ErrPedidoInvalido; wrapping them here
    // lets the callback tell a bad upload from its own failures.
    if (e && !os::eh(e, ErrPedidoInvalido)) e = invalido(e.mensagem());
    return {k, e};
  };
  char inicio[4];
  size_t tem = 0;
  // One read may give fewer bytes than asked for, so the loop goes on until the four signature
  // bytes are there or the file ends.
  while (tem < 4) {
    auto [k, e] = lerParte(inicio + tem, 4 - tem);
    if (e) return e;
    if (k == 0) break;
    tem += k;
  }
  if (tem < 4) return invalido("arquivo com menos de 4 bytes");
  if (extensao(parte.arquivo) != ".ipa") return invalido("o arquivo não termina em .ipa");
  if (std::memcmp(inicio, "PK\x03\x04", 4) != 0) return invalido("o arquivo não é um pacote ZIP");

  size_t entregues = 0;
  // Gives the four bytes already taken for the signature check back first, then goes on with the
  // file. With reads of 3 bytes the callback gets 3, then 1, then the rest. The reader refers to
  // locals of this method, so it is valid only during the callback.
  Leitor pacote = [&](char* buf, size_t n) -> std::pair<size_t, os::Erro> {
    if (entregues < 4) {
      size_t k = std::min(n, 4 - entregues);
      std::memcpy(buf, inicio + entregues, k);
      entregues += k;
      return {k, {}};
    }
    return lerParte(buf, n);
  };
  return AoReceberIPA(pacote);
}

void Painel::ServeHTTP(http::Requisicao& req, http::Resposta& resp) {
  // Comes before the split by path, so the next handler is covered by the same host check.
  if (!hostPermitido(req, hosts)) {
    resp.erro(403, "host bloqueado");
    return;
  }
  if (req.caminho.rfind("/api/", 0) != 0) {
    if (resto) resto(req, resp);
    else resp.erro(404, "404 page not found");
    return;
  }
  if (req.metodo != "POST") {
    resp.cabecalhos.definir("Allow", "POST");
    resp.erro(405, "só POST");
    return;
  }
  if (!origemLocal(req)) {
    resp.erro(403, "origem bloqueada");
    return;
  }
  os::Erro e;
  const std::string& c = req.caminho;
  if (c == "/api/ipa") {
    e = receberIPA(req);
  } else if (c == "/api/botao") {
    auto j = lerJson(req);
    std::string nome;
    if (j) nome = texto(*j, "nome").value_or("");
    e = botao(nome);
  } else if (c == "/api/gesto") {
    auto [corpo, el] = req.lerTudo(kLimiteJson);
    if (el) {
      e = invalido(el.mensagem());
    } else {
      auto [g, eg] = lerGesto(corpo);
      e = eg ? eg : gesto(g);
    }
  } else if (c == "/api/texto") {
    auto j = lerJson(req);
    std::optional<std::string> t = j ? texto(*j, "texto") : std::nullopt;
    // An object without "texto", or with null there, gives an empty text: that is no error, the
    // phone is not called and the answer is 204.
    if (!t) e = invalido("texto não é um objeto JSON com \"texto\"");
    else if (!t->empty()) e = tel.Digitar(*t);
  } else {
    resp.erro(404, "404 page not found");
    return;
  }
  if (!e) resp.escrever(204, "");
  else if (os::eh(e, ErrPedidoInvalido)) resp.erro(400, e.mensagem());
  else resp.erro(502, e.mensagem());
  // Read what the client still sends (a refused upload), so that it sees the
  // answer instead of a reset connection.
  char lixo[65536];
  // Bounds the reading at about 1 GiB, so that a client that never stops sending cannot hold the
  // handler forever. An error or an empty read ends it sooner.
  size_t descartados = 0;
  while (!req.corpoTerminado() && descartados < (size_t{1} << 30)) {
    auto [n, el] = req.ler(lixo, sizeof lixo);
    if (el || n == 0) break;
    descartados += n;
  }
}

}  // namespace painel
