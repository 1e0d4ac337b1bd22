/*
 * Answers the requests of a phone automation client and streams JPEG frames of a simulated screen,
 * with faults switched on through a config file. A request is read whole, routed by despachar
 * under a fresh Config snapshot, written to the journal and then answered. The stream handler
 * takes its own snapshot per frame and draws from the touch point and picture settings that the
 * request handlers change. Both share the state guarded by mu_, which is not held while waiting,
 * drawing or sending. The journal has its own mutex, taken after mu_ has been released.
 */
#include "agente.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tela.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace agente {

// Wall-clock microseconds since the Unix epoch, so journal times and frame stamps can be compared
// with those of other processes. This clock may jump when the system time is set; frame pacing
// uses steady_clock, which does not.
int64_t agoraUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One snapshot of the settings, built anew by each lerConfig call. A key missing from the file
// leaves the default given here.
struct Agente::Config {
  int64_t atrasoPronto = 0;
  bool pronto = true;
  // Where the id of a new session goes: "value" puts it inside Value, "topo" at the top level,
  // "ambos" in both. Other text leaves it out of the reply.
  std::string sessaoEm = "value";
  int largura = 390, altura = 844, densidade = 1;
  bool ruido = false;
  std::optional<json> tamanhoBruto;
  std::set<std::string> elementos;
  // "ELEMENT" and "w3c" each select one key for the element id and "ambas" sends both; other text
  // gives an empty object.
  std::string elementoChave = "ELEMENT";
  std::set<std::string> apps;
  // Route -> how many requests with a valid session are answered as if that session were gone.
  std::map<std::string, int> sessaoInvalida;
  std::map<std::string, std::string> erro500;  // route -> the whole body
  std::map<std::string, int64_t> atrasos;
  std::string diario;
};

// Public in the class, unlike Config, so that the free helpers below can build one.
struct Agente::Resultado {
  int status = 200;
  json corpo;
  std::string bruto;  // sent as is when not empty
};

namespace {

Agente::Resultado w3c(int status, const std::string& erro, const std::string& mensagem) {
  return {status, {{"Value", {{"Error", erro}, {"Message", mensagem}, {"Traceback", ""}}}}, {}};
}

Agente::Resultado invalida() {
  // Lower case: clients look for this text in the body.
  return {404, {{"value", {{"error", "invalid session id"}, {"message", "Session does not exist"}}}}, {}};
}

Agente::Resultado argumento(const std::string& mensagem) { return w3c(400, "invalid argument", mensagem); }

template <class T>
void ler(const json& j, const char* chave, T& destino) {
  // A missing key leaves destino as it was. So does a value of the wrong type: get throws before
  // the assignment, and the default survives with a message on stderr.
  auto it = j.find(chave);
  if (it == j.end()) return;
  try {
    destino = it->get<T>();
  } catch (const json::exception& e) {
    std::fprintf(stderr, "agente: config \"%s\" ignorada: %s\n", chave, e.what());
  }
}

// Code points of a UTF-8 text (the JSON reader has already checked it).
size_t caracteres(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" gives 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Drops the trailing continuation bytes and then the lead byte, so a whole character goes: 61 C3
// A9 becomes 61. An empty text stays empty.
void apagarUltimo(std::string& s) {
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty()) s.pop_back();
}

// Stricter than ler: 1.0 and "1" are refused, not converted. v is written on success alone, so
// callers can preload a default.
bool inteiro(const json& j, const char* chave, int64_t& v) {
  auto it = j.find(chave);
  if (it == j.end() || !it->is_number_integer()) return false;
  v = it->get<int64_t>();
  return true;
}

}  // namespace

// inicio_us_ is the moment from which /status counts atrasoPronto.
Agente::Agente(Opcoes o, os::Contexto parada) : opcoes_(std::move(o)), parada_(std::move(parada)), inicio_us_(agoraUs()) {}

// Takes no lock, so no handler may still be running when the object is destroyed.
Agente::~Agente() {
  if (diario_) std::fclose(diario_);
}

// Rereads the file on each call, so an edit takes effect at the next request or frame. The JSON is
// parsed again only when the text differs from the last one accepted. A missing or unreadable file
// reads as empty text, which means defaults.
Agente::Config Agente::lerConfig() {
  std::string texto;
  if (!opcoes_.config.empty()) {
    std::ifstream f(opcoes_.config, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    texto = ss.str();
  }
  // Held until the return, because j below refers to config_ itself and not to a copy.
  std::lock_guard<std::mutex> l(mu_);
  if (texto != textoConfig_) {
    auto j = json::parse(texto.empty() ? "{}" : texto, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      // Half-written file: keep what we had until it is whole.
      std::fprintf(stderr, "agente: config inválida, mantida a anterior\n");
    } else {
      // Stored only for accepted text: after a bad read the texts still differ, so the next call
      // tries again.
      textoConfig_ = texto;
      config_ = std::move(j);
      // Any accepted change to the file, even in white space, starts the sessaoInvalida counts
      // from zero.
      falhasServidas_.clear();
    }
  }
  const json& j = config_;
  Config c;
  // config_ is still null when no text has ever been accepted.
  if (!j.is_object()) return c;
  ler(j, "atrasoPronto_ms", c.atrasoPronto);
  ler(j, "pronto", c.pronto);
  ler(j, "sessaoEm", c.sessaoEm);
  if (auto t = j.find("tela"); t != j.end() && t->is_object()) {
    ler(*t, "largura", c.largura);
    ler(*t, "altura", c.altura);
  }
  ler(j, "densidade", c.densidade);
  ler(j, "ruido", c.ruido);
  // Kept as raw JSON without a type check; /window/size sends it in place of the width and height.
  if (auto t = j.find("tamanhoBruto"); t != j.end()) c.tamanhoBruto = *t;
  ler(j, "elementos", c.elementos);
  ler(j, "elementoChave", c.elementoChave);
  ler(j, "apps", c.apps);
  ler(j, "sessaoInvalida", c.sessaoInvalida);
  ler(j, "atrasos_ms", c.atrasos);
  ler(j, "diario", c.diario);
  if (auto t = j.find("erro500"); t != j.end() && t->is_object()) {
    for (auto& [rota, v] : t->items()) {
      // A value that is not an object, such as true, still enables the fault with this size and
      // text.
      size_t tamanho = 1000;
      std::string padrao = "falha interna do agente; ";
      if (v.is_object()) {
        ler(v, "tamanho", tamanho);
        ler(v, "padrao", padrao);
      }
      // An empty pattern would never make the body grow, and the loop below would not end.
      if (padrao.empty()) padrao = "x";
      std::string corpo;
      while (corpo.size() < tamanho) corpo += padrao;
      // Cuts the last repetition to the exact byte count: size 5 with "ab" builds "ababab" and
      // keeps "ababa".
      corpo.resize(tamanho);
      c.erro500[rota] = std::move(corpo);
    }
  }
  // acoes divides by both sizes, so neither may be zero.
  c.largura = std::max(1, c.largura);
  c.altura = std::max(1, c.altura);
  c.densidade = std::clamp(c.densidade, 1, 4);
  return c;
}

// Appends one JSON line to the journal. The path from the options wins over the one in the config;
// with neither, the entry is dropped and takes no sequence number.
void Agente::registrar(json entrada) {
  std::string caminho = opcoes_.diario;
  if (caminho.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    if (config_.is_object()) ler(config_, "diario", caminho);
  }
  if (caminho.empty()) return;
  std::lock_guard<std::mutex> l(muDiario_);
  // A changed path closes the old file and opens the new one. If opening fails, diario_ stays null
  // and the next entry tries again.
  if (caminho != caminhoDiario_ || !diario_) {
    if (diario_) std::fclose(diario_);
    diario_ = std::fopen(caminho.c_str(), "a");
    caminhoDiario_ = caminho;
    if (!diario_) return;
  }
  // Numbered under muDiario_, so seq follows the order of the lines. That is the order in which
  // requests finish, not the order in which they start.
  entrada["seq"] = ++seq_;
  // The path and headers come from the client and may not be valid UTF-8; the strict mode of dump
  // would throw on them, so bad bytes are replaced.
  std::string linha = entrada.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(linha.data(), 1, linha.size(), diario_);
  // Lets a reader of the file see the line at once instead of when the buffer fills.
  std::fflush(diario_);
}

void Agente::atenderHttp(http::Requisicao& req, http::Resposta& resp) {
  json diario = {{"metodo", req.metodo}, {"caminho", req.caminho}, {"inicio_us", agoraUs()},
                 {"tipo", req.cabecalhos.obter("Content-Type")}};
  auto [corpo, e] = req.lerTudo(8u << 20);
  Resultado r;
  // A body that could not be read is answered with 400 without routing, so its journal entry has
  // no "rota".
  if (e) {
    r = argumento("corpo ilegível: " + e.mensagem());
  } else {
    Config c = lerConfig();
    r = despachar(c, req.metodo, req.caminho, corpo, diario);
  }
  diario["status"] = r.status;
  diario["fim_us"] = agoraUs();
  std::string saida = r.bruto.empty() ? r.corpo.dump() : r.bruto;
  // Journalled before the reply is sent, so a client that has its answer can already find the
  // entry.
  registrar(std::move(diario));
  resp.cabecalhos.definir("Content-Type", "application/json;charset=UTF-8");
  resp.escrever(r.status, saida);
}

// Reduces the path to a route name, applies the configured faults, then runs the matching branch.
// The order of faults matters: delay, body syntax, session check, forced session loss, fixed 500.
// The branches add to diario what the request did.
Agente::Resultado Agente::despachar(const Config& c, const std::string& metodo, const std::string& caminho,
                                    const std::string& texto, json& diario) {
  // Route name and session id.
  std::string rota = caminho, sessao;
  bool comSessao = false;
  const std::string prefixo = "/session/";
  // "/session/AB/window/size" gives session "AB" and route "/window/size"; "/session/AB" gives
  // route "/".
  if (caminho.rfind(prefixo, 0) == 0) {
    std::string resto = caminho.substr(prefixo.size());
    auto barra = resto.find('/');
    sessao = resto.substr(0, barra);
    rota = barra == std::string::npos ? "/" : resto.substr(barra);
    comSessao = true;
  }
  std::string elemento;
  // 15 is the length of "/element/" plus "/click", so a longer route has a non-empty id between
  // them: "/element/X/click" is 16 long and yields "X". With the id removed, one config entry for
  // "/element/click" covers all elements.
  if (comSessao && rota.rfind("/element/", 0) == 0 && rota.size() > 15 &&
      rota.compare(rota.size() - 6, 6, "/click") == 0) {
    elemento = rota.substr(9, rota.size() - 15);
    rota = "/element/click";
  }
  diario["rota"] = rota;
  if (comSessao) diario["sessao"] = sessao;

  // Waits without holding mu_, so other requests go on meanwhile. The result is ignored: a wait
  // cut short still leads to a reply.
  if (auto a = c.atrasos.find(rota); a != c.atrasos.end() && a->second > 0)
    parada_.esperar(std::chrono::milliseconds(a->second));

  // An empty body leaves this null, which the is_object checks of the branches below reject.
  json corpo;
  if (!texto.empty()) {
    corpo = json::parse(texto, nullptr, false);
    if (corpo.is_discarded()) return argumento("corpo não é JSON");
  }
  if (comSessao) {
    // Released at the end of this block; the branches below lock mu_ again, and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> l(mu_);
    // The empty check matters while no session exists: "/session//x" would otherwise match the
    // empty sessao_.
    if (sessao.empty() || sessao != sessao_) return invalida();
    auto f = c.sessaoInvalida.find(rota);
    // With {"/actions": 2}, two requests carrying a valid session fail and the third passes. Each
    // failure ends the session, so the client needs a new one in between; requests with an old id
    // return above and use up no failure.
    if (f != c.sessaoInvalida.end() && falhasServidas_[rota] < f->second) {
      ++falhasServidas_[rota];
      sessao_.clear();  // as if the agent had restarted
      diario["falha"] = "sessaoInvalida";
      return invalida();
    }
  }
  // Comes before the branches, so a request failed here changes no device state, whatever its
  // method.
  if (auto f = c.erro500.find(rota); f != c.erro500.end()) {
    diario["falha"] = "erro500";
    return {500, {}, f->second};
  }

  if (rota == "/status" && metodo == "GET") {
    // atrasoPronto is in milliseconds and the clock in microseconds: 3000 means 3,000,000 after
    // the start. With pronto false the wait does not matter.
    bool pronto = c.pronto && agoraUs() - inicio_us_ >= c.atrasoPronto * 1000;
    std::lock_guard<std::mutex> l(mu_);
    return {200,
            {{"Value", {{"READY", pronto}, {"State", pronto ? "success" : "starting"}, {"Message", "agente simulado"}}},
             {"SessionId", sessao_.empty() ? json(nullptr) : json(sessao_)}},
            {}};
  }
  if (rota == "/session" && metodo == "POST") {
    if (!corpo.is_object() || !corpo.contains("capabilities") || !corpo["capabilities"].is_object())
      return argumento("faltam as capabilities");
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The session count in the high half varies the seed even for two sessions made in the same
      // microsecond. The count is also part of the id, so ids differ within a run.
      std::mt19937_64 g(static_cast<uint64_t>(agoraUs()) ^ (sessoes_ << 32));
      std::ostringstream ss;
      ss << std::hex << std::uppercase << "S" << ++sessoes_ << "-" << g();
      // Replaces the current session without asking, and the old id becomes invalid. Typed text,
      // found elements and picture settings carry over.
      id = sessao_ = ss.str();
    }
    diario["nova"] = id;
    json r = {{"Value", {{"Capabilities", {{"device", "quillo"}}}}}};
    if (c.sessaoEm == "value" || c.sessaoEm == "ambos") r["Value"]["SessionId"] = id;
    if (c.sessaoEm == "topo" || c.sessaoEm == "ambos") r["SESSIONID"] = id;
    return {200, r, {}};
  }
  // Placed before the comSessao test, so it works with or without a session in the path.
  if (rota == "/wda/homescreen" && metodo == "POST") {
    std::lock_guard<std::mutex> l(mu_);
    appAtiva_.clear();
    diario["inicio"] = true;
    return {200, {{"Value", nullptr}}, {}};
  }
  if (!comSessao) return w3c(404, "unknown command", "Unhandled endpoint: " + metodo + " " + caminho);

  if (rota == "/" && metodo == "DELETE") {
    std::lock_guard<std::mutex> l(mu_);
    sessao_.clear();
    return {200, {{"Value", nullptr}}, {}};
  }
  if (rota == "/window/size" && metodo == "GET") {
    // This size does not include densidade. At density 3 the client is told 390 by 844 while
    // frames start from 1170 by 2532; gestures are checked against the smaller pair.
    json v = c.tamanhoBruto ? *c.tamanhoBruto : json{{"WIDTH", c.largura}, {"HEIGHT", c.altura}};
    return {200, {{"Value", v}, {"SessionId", sessao}}, {}};
  }
  if (rota == "/actions" && metodo == "POST") return acoes(c, corpo, diario);
  if (rota == "/wda/keys" && metodo == "POST") return teclas(corpo, diario);
  if (rota == "/element" && metodo == "POST") {
    if (!corpo.is_object() || corpo.value("using", "") != "accessibility id" || !corpo.contains("value") ||
        !corpo["value"].is_string())
      return argumento("busca sem accessibility id");
    std::string nome = corpo["value"];
    diario["elemento"] = nome;
    diario["achado"] = c.elementos.count(nome) > 0;
    if (!c.elementos.count(nome))
      return w3c(404, "no such element", "unable to find an element using 'accessibility id', value '" + nome + "'");
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Each search makes a new id, even for the same name: "EL1-ok", then "EL2-ok". Entries are
      // not erased, so size() + 1 cannot repeat and older ids keep working.
      id = "EL" + std::to_string(elementos_.size() + 1) + "-" + nome;
      elementos_[id] = nome;
    }
    json v = json::object();
    if (c.elementoChave == "ELEMENT" || c.elementoChave == "ambas") v["Element"] = id;
    if (c.elementoChave == "w3c" || c.elementoChave == "ambas") v["ELEMENT-6066-11E4-A52E-4F735466CECF"] = id;
    return {200, {{"Value", v}, {"SessionId", sessao}}, {}};
  }
  if (rota == "/element/click" && metodo == "POST") {
    std::lock_guard<std::mutex> l(mu_);
    // Looks at the ids handed out, not at the config, so an element removed from the file after
    // being found can still be clicked.
    auto it = elementos_.find(elemento);
    if (it == elementos_.end()) return w3c(404, "stale element reference", "no element " + elemento);
    diario["clique"] = it->second;
    return {200, {{"Value", nullptr}}, {}};
  }
  if (rota == "/wda/apps/activate" && metodo == "POST") {
    if (!corpo.is_object() || !corpo.contains("bundleId") || !corpo["bundleId"].is_string())
      return argumento("falta bundleId");
    std::string app = corpo["bundleId"];
    diario["app"] = app;
    diario["ativado"] = c.apps.count(app) > 0;
    if (!c.apps.count(app))
      return w3c(500, "unknown error", "App with bundle identifier '" + app + "' is not installed");
    // Reached for listed apps alone; a failed activation leaves the active app as it was.
    std::lock_guard<std::mutex> l(mu_);
    appAtiva_ = app;
    return {200, {{"Value", nullptr}}, {}};
  }
  if (rota == "/appium/settings" && metodo == "POST") {
    if (!corpo.is_object() || !corpo.contains("settings") || !corpo["settings"].is_object())
      return argumento("falta settings");
    const json& s = corpo["settings"];
    // -1 means "not given". A negative value sent by the client has the same effect and leaves the
    // setting unchanged.
    int64_t f = -1, e = -1, q = -1;
    for (auto [chave, destino] : {std::pair{"mjpegServerFramerate", &f}, std::pair{"mjpegScalingFactor", &e},
                                  std::pair{"mjpegServerScreenshotQuality", &q}}) {
      // All three are checked before one is applied, so a bad value changes nothing.
      if (s.contains(chave) && !inteiro(s, chave, *destino)) return argumento(std::string(chave) + " não é inteiro");
    }
    std::lock_guard<std::mutex> l(mu_);
    // The lower bound matters because atenderTela divides by fps_: 0 becomes 1, and 120 becomes
    // 60.
    if (f >= 0) fps_ = static_cast<int>(std::clamp<int64_t>(f, 1, 60));
    if (e >= 0) escala_ = static_cast<int>(std::clamp<int64_t>(e, 1, 100));
    if (q >= 0) qualidade_ = static_cast<int>(std::clamp<int64_t>(q, 1, 100));
    json atuais = {{"mjpegServerFramerate", fps_}, {"mjpegScalingFactor", escala_},
                   {"mjpegServerScreenshotQuality", qualidade_}};
    diario["ajustes"] = atuais;
    return {200, {{"Value", atuais}}, {}};
  }
  return w3c(404, "unknown command", "Unhandled endpoint: " + metodo + " " + caminho);
}

// Accepts one touch pointer source whose items form a tap, a hold or a drag. Everything is
// validated before the touch point changes, so a refused gesture leaves it where it was.
Agente::Resultado Agente::acoes(const Config& c, const json& corpo, json& diario) {
  if (!corpo.is_object() || !corpo.contains("actions") || !corpo["actions"].is_array() || corpo["actions"].size() != 1)
    return argumento("actions deve ter uma fonte");
  const json& f = corpo["actions"][0];
  if (!f.is_object() || f.value("type", "") != "pointer" || !f.contains("id") || !f["id"].is_string() ||
      f["id"].get<std::string>().empty())
    return argumento("fonte sem type pointer ou sem id");
  if (!f.contains("parameters") || !f["parameters"].is_object() || f["parameters"].value("pointerType", "") != "touch")
    return argumento("pointerType deve ser touch");
  if (!f.contains("actions") || !f["actions"].is_array()) return argumento("fonte sem actions");

  struct Item {
    std::string tipo;
    int64_t duracao = 0, x = 0, y = 0;
  };
  std::vector<Item> itens;
  for (auto& a : f["actions"]) {
    if (!a.is_object() || !a.contains("type") || !a["type"].is_string()) return argumento("item sem type");
    Item it{a["type"].get<std::string>()};
    int64_t botao = -1;
    if (it.tipo == "pointerMove") {
      if (!inteiro(a, "duration", it.duracao) || !inteiro(a, "x", it.x) || !inteiro(a, "y", it.y) || it.duracao < 0)
        return argumento("pointerMove pede duration, x e y inteiros");
    } else if (it.tipo == "pointerDown" || it.tipo == "pointerUp") {
      if (!inteiro(a, "button", botao) || botao != 0) return argumento(it.tipo + " pede button 0");
    } else if (it.tipo == "pause") {
      if (!inteiro(a, "duration", it.duracao) || it.duracao < 0) return argumento("pause pede duration inteira");
    } else {
      return argumento("item desconhecido: " + it.tipo);
    }
    itens.push_back(it);
  }
  // True when the items have exactly these types in this order, with none left over.
  auto tipos = [&](std::initializer_list<const char*> t) {
    if (itens.size() != t.size()) return false;
    size_t k = 0;
    for (auto* nome : t)
      if (itens[k++].tipo != nome) return false;
    return true;
  };
  // The upper limits are exclusive: a width of 390 allows x from 0 to 389.
  auto naTela = [&](int64_t x, int64_t y) { return x >= 0 && y >= 0 && x < c.largura && y < c.altura; };
  json gesto;
  if (tipos({"pointerMove", "pointerDown", "pause", "pointerUp"}) && itens[0].duracao == 0) {
    auto& m = itens[0];
    if (!naTela(m.x, m.y)) return argumento("ponto fora da tela");
    // A pause of 499 is a tap and one of 500 a hold.
    gesto = {{"tipo", itens[2].duracao < 500 ? "toque" : "segurar"}, {"x", m.x}, {"y", m.y}, {"pausa", itens[2].duracao}};
  } else if (tipos({"pointerMove", "pointerDown", "pause", "pointerMove", "pointerUp"}) && itens[0].duracao == 0) {
    // Start and end of the drag; the end item's duration is the time of the movement.
    auto &a = itens[0], &b = itens[3];
    if (!naTela(a.x, a.y) || !naTela(b.x, b.y)) return argumento("ponto fora da tela");
    gesto = {{"tipo", "arrastar"}, {"x1", a.x},       {"y1", a.y},           {"x2", b.x},
             {"y2", b.y},          {"pausa", itens[2].duracao}, {"duracao", b.duracao}};
  } else {
    return argumento("sequência de itens desconhecida");
  }
  diario["gesto"] = gesto;
  std::lock_guard<std::mutex> l(mu_);
  // The item before pointerUp is the end of a drag (index 3 of 5) but the pause of a tap (index 2
  // of 4); a tap takes its point from the first move.
  auto& fim = itens[itens.size() - 2].tipo == "pointerMove" ? itens[itens.size() - 2] : itens[0];
  // Stored as a fraction of the screen, so it does not depend on density or scale: 195 of 390
  // gives 0.5.
  toqueX_ = static_cast<double>(fim.x) / c.largura;
  toqueY_ = static_cast<double>(fim.y) / c.altura;
  return {200, {{"Value", nullptr}}, {}};
}

// Types into texto_, which keeps growing across requests and sessions.
Agente::Resultado Agente::teclas(const json& corpo, json& diario) {
  if (!corpo.is_object() || !corpo.contains("value") || !corpo["value"].is_array())
    return argumento("value deve ser uma lista");
  int64_t freq = 0;
  if (corpo.contains("frequency") && !inteiro(corpo, "frequency", freq)) return argumento("frequency não é inteiro");
  // A separate pass before typing: one bad item, such as "ab" or "", refuses the whole list with
  // texto_ untouched.
  for (auto& t : corpo["value"])
    if (!t.is_string() || caracteres(t.get<std::string>()) != 1)
      return argumento("cada item de value deve ser um caractere");
  std::lock_guard<std::mutex> l(mu_);
  for (auto& t : corpo["value"]) {
    const std::string& s = t.get_ref<const std::string&>();
    // Typing "a", "é", backspace, return leaves "a" and a newline.
    if (s == "\b") apagarUltimo(texto_);
    else if (s == "\r") texto_ += '\n';
    else texto_ += s;
  }
  diario["teclas"] = corpo["value"].size();
  diario["frequencia"] = freq;
  // The whole text so far, not just what this request added.
  diario["texto"] = texto_;
  return {200, {{"Value", nullptr}}, {}};
}

// Sends frames until the client leaves, a frame cannot be drawn or parada_ ends. The journal gets
// a single entry, written when the stream is over.
void Agente::atenderTela(http::Requisicao& req, http::Resposta& resp) {
  if (req.caminho != "/" || req.metodo != "GET") {
    resp.erro(404, "404 page not found");
    return;
  }
  json diario = {{"metodo", req.metodo}, {"caminho", req.caminho}, {"rota", "/"}, {"inicio_us", agoraUs()}};
  const std::string fronteira = "--BoundaryString";
  resp.cabecalhos.definir("Content-Type", "multipart/x-mixed-replace; boundary=" + fronteira);
  resp.cabecalhos.definir("Cache-Control", "no-cache, private");
  resp.cabecalhos.definir("Pragma", "no-cache");
  uint64_t enviados = 0, descartados = 0, numero = 0;
  if (!resp.iniciarFluxo(200)) {
    Codificador cod;
    Quadro q;
    std::string erro;
    auto proximo = std::chrono::steady_clock::now();
    while (!parada_.terminado()) {
      // Read again for each frame, so a new size or noise setting shows in a stream already
      // running.
      Config c = lerConfig();
      Desenho d;
      {
        // Copied out so that a slow client does not hold up the request handlers during drawing
        // and sending.
        std::lock_guard<std::mutex> l(mu_);
        d.escala = escala_;
        d.qualidade = qualidade_;
        d.toqueX = toqueX_;
        d.toqueY = toqueY_;
      }
      int fps;
      {
        std::lock_guard<std::mutex> l(mu_);
        fps = fps_;
      }
      d.largura = c.largura * c.densidade;
      d.altura = c.altura * c.densidade;
      d.ruido = c.ruido;
      d.numero = ++numero;
      // Taken before drawing, so a delay measured from it includes the encoding time.
      int64_t criado = agoraUs();
      if (!cod.desenhar(d, q, erro)) {
        std::fprintf(stderr, "agente: quadro: %s\n", erro.c_str());
        break;
      }
      // The delimiter is two dashes plus the boundary, which itself starts with two, so each part
      // begins with four.
      std::string parte = "--" + fronteira + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                          std::to_string(q.jpeg.size()) + "\r\nX-Quadro: " + std::to_string(d.numero) +
                          "\r\nX-Criado-Us: " + std::to_string(criado) + "\r\nX-Tamanho: " + std::to_string(q.largura) +
                          "x" + std::to_string(q.altura) + "\r\n\r\n";
      parte += q.jpeg;
      parte += "\r\n";
      if (resp.enviar(parte)) break;  // the client left
      ++enviados;
      // The next frame is due one period later; periods missed while the
      // client was slow are dropped, and the counter skips them.
      auto periodo = std::chrono::microseconds(1000000 / fps);
      // Added to the previous due time, not to the present, so small delays do not build up.
      proximo += periodo;
      auto agora = std::chrono::steady_clock::now();
      if (agora > proximo + periodo) {
        // With a period of 100 ms, a due time of 100 and a clock at 350, two periods are lost: the
        // due time moves to 300 and two frame numbers are skipped. Being late by one period or
        // less drops nothing.
        auto perdidos = static_cast<uint64_t>((agora - proximo) / periodo);
        descartados += perdidos;
        numero += perdidos;
        proximo += periodo * static_cast<int64_t>(perdidos);
      }
      // A frame already due goes out without waiting.
      if (proximo > agora && !parada_.esperar(proximo - agora)) break;
    }
  }
  diario["fim_us"] = agoraUs();
  diario["status"] = 200;
  diario["quadros"] = enviados;
  diario["descartados"] = descartados;
  registrar(std::move(diario));
}

}  // namespace agente
