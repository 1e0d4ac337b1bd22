/*
 * Turns the client's calls into JSON requests over HTTP and the replies into errors or values. A
 * session command takes fila, and semFila then gets the id from garantirSessao, puts it into the
 * path and hands the request to chamar. If the agent refuses the session, semFila drops the id and
 * the cached size and tries once more with a new session. The status check and the home command go
 * straight to chamar, with neither session nor queue. Where both locks are needed, fila is taken
 * before mu, and mu is released before a request starts.
 */
#include "wda/wda.hpp"

#include <cctype>
#include <cmath>

#include "controle/utf8.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace wda {

const os::Erro ErrSessaoInvalida = os::Erro::novo("sessão inválida");
const os::Erro ErrBotaoNaoEncontrado = os::Erro::novo("botão não encontrado na tela");

namespace {

constexpr auto limiteComando = 15s;
// Shorter than a command's limit, so that a readiness check gives up soon on a silent agent.
constexpr auto limiteStatus = 3s;
constexpr size_t tamanhoPedaco = 200;
// A screen wider or taller than this is no screen but a broken reply.
constexpr double maiorLado = 100000;

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Ids the agent hands out go back into paths: anything but the unreserved
// characters is escaped, so a reply can never reshape the request.
std::string escaparSegmento(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    // Other bytes become "%" and two hex digits, high half first: "/" is 0x2F, so "a/b" gives
    // "a%2Fb".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

// A missing member and one that is not a string both give "", so callers need a single empty
// check.
std::string texto(const json& j, std::string_view nome) {
  auto* v = campo(j, nome);
  if (v && v->is_string()) return v->get<std::string>();
  return {};
}

}  // namespace

// The pointer leads into obj and is valid only while obj lives unchanged. An exact match wins over
// one that differs in case.
const json* campo(const json& obj, std::string_view nome) {
  if (!obj.is_object()) return nullptr;
  auto exato = obj.find(std::string(nome));
  if (exato != obj.end()) return &*exato;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (iguaisSemCaixa(it.key(), nome)) return &*it;
  return nullptr;
}

Cliente::Cliente(std::string b) : base(std::move(b)), http(os::Duracao::zero()) {
  while (!base.empty() && base.back() == '/') base.pop_back();
}

std::unique_ptr<Cliente> Novo(std::string base) { return std::make_unique<Cliente>(std::move(base)); }

// The cut comes before the repair of bad bytes. Such a byte grows from one to three, so the result
// can exceed 200 bytes.
std::string Cliente::truncar(std::string_view corpo) {
  return controle::utf8::valido(controle::utf8::cortar(corpo, 200));
}

// Makes one request, without retrying. Failures are checked in order: transport, refused session,
// status, JSON. The first two and a bad status leave alvo untouched; with a null alvo the body of
// a good reply is ignored.
os::Erro Cliente::chamar(os::Duracao limite, const std::string& metodo, const std::string& caminho,
                         const json* corpo, json* alvo) {
  auto [ctx, cancelar] = os::Contexto::comLimite(os::Contexto::fundo(), limite);
  http::Pedido p;
  p.metodo = metodo;
  p.url = base + caminho;
  p.cabecalhos.definir("Content-Type", "application/json");
  if (corpo) {
    // By default dump throws on text that is not UTF-8; replace puts U+FFFD there instead.
    p.corpo = corpo->dump(-1, ' ', false, json::error_handler_t::replace);
    p.comCorpo = true;
  }
  auto [r, e] = http.fazer(ctx, p);
  cancelar();
  if (e) return e;
  // Both the status and the text must match. Another 404, such as for a missing element, stays an
  // ordinary error and does not cost the session.
  if (r.status == 404 && r.corpo.find("invalid session") != std::string::npos) return ErrSessaoInvalida;
  if (r.status >= 300)
    return os::Erro::novo("wda " + metodo + " " + caminho + ": " + std::to_string(r.status) + " " + truncar(r.corpo));
  if (alvo) {
    *alvo = json::parse(r.corpo, nullptr, false);
    // Parsing without exceptions marks bad JSON as discarded; alvo is then reset to null so that
    // callers do not handle such a value.
    if (alvo->is_discarded()) {
      *alvo = json();
      return os::Erro::novo("wda " + metodo + " " + caminho + ": resposta não é JSON: " + truncar(r.corpo));
    }
  }
  return {};
}

// The caller must hold fila: mu is free during the request, so two callers without the queue could
// each create a session.
std::pair<std::string, os::Erro> Cliente::garantirSessao() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (!sessao.empty()) return {sessao, {}};
  }
  const json corpo = {{"capabilities", {{"alwaysMatch", json::object()}}}};
  json r;
  if (auto e = chamar(limiteComando, "POST", "/session", &corpo, &r)) return {"", e};
  std::string id;
  // The id is looked for inside "value" first, then at the top of the reply.
  if (auto* v = campo(r, "value")) id = texto(*v, "sessionId");
  if (id.empty()) id = texto(r, "sessionId");
  if (id.empty()) return {"", os::Erro::novo("wda não devolveu sessionId")};
  std::lock_guard<std::mutex> l(mu);
  sessao = id;
  return {id, {}};
}

// The caller must hold fila. Only a refused session leads to a second try; success or any other
// error returns at once. The second refusal clears the id too, so the next command begins with a
// new session.
os::Erro Cliente::semFila(os::Duracao limite, const std::string& metodo, const std::string& caminho,
                          const json* corpo, json* alvo) {
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    auto [id, e] = garantirSessao();
    if (e) return e;
    e = chamar(limite, metodo, "/session/" + escaparSegmento(id) + caminho, corpo, alvo);
    if (!os::eh(e, ErrSessaoInvalida)) return e;
    std::lock_guard<std::mutex> l(mu);
    sessao.clear();
    tam = {};
  }
  return ErrSessaoInvalida;
}

os::Erro Cliente::comSessao(os::Duracao limite, const std::string& metodo, const std::string& caminho,
                            const json* corpo, json* alvo) {
  std::lock_guard<std::mutex> l(fila);
  return semFila(limite, metodo, caminho, corpo, alvo);
}

bool Cliente::Pronto() {
  json r;
  if (chamar(limiteStatus, "GET", "/status", nullptr, &r)) return false;
  auto* v = campo(r, "value");
  if (!v) return false;
  auto* pronto = campo(*v, "Ready");
  return pronto && pronto->is_boolean() && pronto->get<bool>();
}

std::pair<controle::Tamanho, os::Erro> Cliente::Tamanho() {
  {
    // This lock must end before comSessao, which may lock mu again on the same thread. A width of
    // 0 means nothing is cached.
    std::lock_guard<std::mutex> l(mu);
    if (tam.L > 0) return {tam, {}};
  }
  json r;
  if (auto e = comSessao(limiteComando, "GET", "/window/size", nullptr, &r)) return {{}, e};
  // A size of 0 by 0 would send every gesture off the screen: without a
  // usable width and height the reply is an error.
  auto lado = [&](std::string_view nome) -> int {
    auto* v = campo(r, "value");
    auto* n = v ? campo(*v, nome) : nullptr;
    if (!n || !n->is_number()) return 0;
    // Cutting comes before the range check, so 390.9 gives 390 while 0.5 becomes 0 and is refused.
    // The check also keeps the cast to int within range.
    double d = std::trunc(n->get<double>());
    if (!(d >= 1 && d <= maiorLado)) return 0;
    return static_cast<int>(d);
  };
  controle::Tamanho t{lado("Width"), lado("Height")};
  if (t.L <= 0 || t.A <= 0)
    return {{}, os::Erro::novo("wda GET /window/size: tamanho de tela inválido: " +
                               truncar(r.dump(-1, ' ', false, json::error_handler_t::replace)))};
  std::lock_guard<std::mutex> l(mu);
  tam = t;
  return {t, {}};
}

void Cliente::EsquecerTamanho() {
  std::lock_guard<std::mutex> l(mu);
  tam = {};
}

void Cliente::Esquecer() {
  std::lock_guard<std::mutex> l(mu);
  sessao.clear();
  tam = {};
}

os::Erro Cliente::Acoes(const json& acoes) { return comSessao(limiteComando, "POST", "/actions", &acoes, nullptr); }

// Holds fila for the whole text so that no other command lands between two chunks, and so calls
// semFila: comSessao would lock fila again. If a chunk fails, the earlier ones stay typed.
os::Erro Cliente::Digitar(std::string_view t) {
  std::lock_guard<std::mutex> l(fila);
  for (auto& pedaco : controle::DividirTexto(t, tamanhoPedaco)) {
    const json corpo = {{"value", pedaco}, {"frequency", 60}};
    // The limit grows with the chunk: 200 characters get 24 s + 10 s = 34 s, 50 get 16 s.
    auto limite = std::chrono::milliseconds(120) * static_cast<int64_t>(pedaco.size()) + 10s;
    if (auto e = semFila(limite, "POST", "/wda/keys", &corpo, nullptr)) return e;
  }
  return {};
}

// Search and click share one hold of fila. A failed search moves on to the next name, unless the
// session was refused twice; a failed click is returned without trying further names.
os::Erro Cliente::TocarBotao(const std::vector<std::string>& nomes) {
  std::lock_guard<std::mutex> l(fila);
  for (auto& nome : nomes) {
    const json busca = {{"using", "accessibility id"}, {"value", nome}};
    json r;
    auto e = semFila(limiteComando, "POST", "/element", &busca, &r);
    if (os::eh(e, ErrSessaoInvalida)) return e;
    if (e) continue;
    std::string id;
    if (auto* v = campo(r, "value")) {
      id = texto(*v, "ELEMENT");
      // The W3C WebDriver key for an element id, read when the older "ELEMENT" gives nothing.
      if (id.empty()) id = texto(*v, "element-6066-11e4-a52e-4f735466cecf");
    }
    if (id.empty()) continue;
    const json vazio = json::object();
    return semFila(limiteComando, "POST", "/element/" + escaparSegmento(id) + "/click", &vazio, nullptr);
  }
  return ErrBotaoNaoEncontrado;
}

// Needs no session and does not wait for fila, so it can run while a session command is under way.
os::Erro Cliente::Inicio() { return chamar(limiteComando, "POST", "/wda/homescreen", nullptr, nullptr); }

os::Erro Cliente::AbrirApp(const std::string& bundleId) {
  const json corpo = {{"bundleId", bundleId}};
  return comSessao(limiteComando, "POST", "/wda/apps/activate", &corpo, nullptr);
}

os::Erro Cliente::AjustarImagem(int fps, int escala, int qualidade) {
  const json corpo = {{"settings",
                       {{"mjpegServerFramerate", fps},
                        {"mjpegScalingFactor", escala},
                        {"mjpegServerScreenshotQuality", qualidade}}}};
  return comSessao(limiteComando, "POST", "/appium/settings", &corpo, nullptr);
}

}  // namespace wda
