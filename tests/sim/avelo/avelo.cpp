// A stand-in for the outside device tool, driven by a scenario file so tests
// can run quiral end to end without a handset. See README.md.
#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio.hpp>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "os/contexto.hpp"
#include "os/processo.hpp"
#include "os/sistema.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The number is also written out in the stop URL and in the log line of the tunnel agent; change
// them together.
constexpr uint16_t PortaAgenteTunel = 28100;
constexpr const char* BundlePadrao = "br.brasca.quiral.pelvetrunner";

// existe tells a file that cannot be opened from an empty one, as both give empty text.
std::string lerTudo(const fs::path& p, bool& existe) {
  std::ifstream f(p, std::ios::binary);
  existe = static_cast<bool>(f);
  std::ostringstream s;
  if (f) s << f.rdbuf();
  return s.str();
}

// A file being rewritten by a test may be read half-written; try again.
json lerJson(const std::string& caminho) {
  if (caminho.empty()) return json::object();
  // Twenty retries 25 ms apart give a writer about half a second. After that the file is reported
  // and treated as an empty object, so the tool still runs.
  for (int tentativa = 0;; ++tentativa) {
    bool existe = false;
    std::string texto = lerTudo(caminho, existe);
    // A file that is not there is a normal case, such as the state before the first change, and is
    // not retried.
    if (!existe) return json::object();
    // With exceptions off, bad text gives a discarded value instead of a throw.
    json j = json::parse(texto, nullptr, false);
    if (!j.is_discarded() && j.is_object()) return j;
    if (tentativa >= 20) {
      std::cerr << "avelo-sim: " << caminho << ": JSON inválido" << std::endl;
      return json::object();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Writes beside the target and renames over it, so a reader sees the old file or the new one,
// never a part. The pid in the name keeps parallel calls off each other's temporary file.
void gravarJson(const std::string& caminho, const json& j) {
  std::string tmp = caminho + ".tmp" + std::to_string(os::idProcesso());
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << j.dump(2) << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, caminho, ec);
}

std::string caminhoCenario() { return os::variavel("AVELO_SIM_CENARIO"); }
// The state lives next to the scenario and leaves the tests' own file untouched. With no scenario
// set the path is empty, and nothing is read or kept.
std::string caminhoEstado() {
  std::string c = caminhoCenario();
  return c.empty() ? std::string() : c + ".estado";
}

// The scenario as the tests wrote it, with what earlier calls changed
// (developer mode enabled, image mounted, apps installed) laid over it.
struct Mundo {
  json cenario;
  json estado;

  // Takes a snapshot: later changes to either file show only in a new Mundo.
  static Mundo ler() { return {lerJson(caminhoCenario()), lerJson(caminhoEstado())}; }

  // Falls back to a static empty object, so callers can loop over the result without a check and
  // the reference stays valid.
  const json& aparelhos() const {
    static const json vazio = json::object();
    auto it = cenario.find("aparelhos");
    return it != cenario.end() && it->is_object() ? *it : vazio;
  }
  // Null for an unknown id and also for an entry that is not an object. The pointer leads into
  // cenario and lasts only as long as this Mundo.
  const json* aparelho(const std::string& id) const {
    const json& a = aparelhos();
    auto it = a.find(id);
    return it != a.end() && it->is_object() ? &*it : nullptr;
  }
  const json& estadoDe(const std::string& id) const {
    static const json vazio = json::object();
    auto ap = estado.find("aparelhos");
    if (ap == estado.end() || !ap->is_object()) return vazio;
    auto it = ap->find(id);
    return it != ap->end() && it->is_object() ? *it : vazio;
  }

  // A value of the wrong type counts as missing: "true" in quotes gives the default.
  static bool flag(const json& o, const char* k, bool padrao) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : padrao;
  }

  // A handset in the scenario is listed unless it says otherwise, but trusted only when it says
  // so. An unlisted one is never trusted.
  bool listado(const std::string& id) const {
    const json* a = aparelho(id);
    return a && flag(*a, "listado", true);
  }
  bool confiado(const std::string& id) const {
    const json* a = aparelho(id);
    return a && listado(id) && flag(*a, "confiado", false);
  }
  // The saved state wins over the scenario, which wins over false. The handset must exist, as
  // aparelho(id) is dereferenced here and in the image, apps and porta lookups; the commands call
  // exigirAparelho first.
  bool devmode(const std::string& id) const {
    return flag(estadoDe(id), "devmode", flag(*aparelho(id), "devmode", false));
  }
  bool imagemMontada(const std::string& id) const {
    bool padrao = false;
    auto im = aparelho(id)->find("imagem");
    if (im != aparelho(id)->end() && im->is_object()) padrao = flag(*im, "montada", false);
    return flag(estadoDe(id), "imagem_montada", padrao);
  }
  bool imagemMontavel(const std::string& id) const {
    auto im = aparelho(id)->find("imagem");
    if (im != aparelho(id)->end() && im->is_object()) return flag(*im, "montavel", true);
    return true;
  }
  // The scenario's apps come first, then those installed by earlier calls, with duplicates
  // dropped.
  std::vector<std::string> apps(const std::string& id) const {
    std::vector<std::string> r;
    auto juntar = [&r](const json& o) {
      auto it = o.find("apps");
      if (it == o.end() || !it->is_array()) return;
      for (auto& v : *it)
        if (v.is_string() && std::find(r.begin(), r.end(), v.get<std::string>()) == r.end())
          r.push_back(v.get<std::string>());
    };
    juntar(*aparelho(id));
    juntar(estadoDe(id));
    return r;
  }
  // The handset-side port that device port p reaches, or 0.
  int porta(const std::string& id, const std::string& p) const {
    // The keys are port numbers as text and the values are integers: {"8100": 18100} sends device
    // port 8100 to 18100.
    auto ps = aparelho(id)->find("portas");
    if (ps == aparelho(id)->end() || !ps->is_object()) return 0;
    auto it = ps->find(p);
    if (it == ps->end() || !it->is_number_integer()) return 0;
    return it->get<int>();
  }
  // The handset's own text comes first, then the one at the top of the scenario, then empty. A
  // handset value that is not text is passed over.
  std::string texto(const std::string& id, const char* k) const {
    if (const json* a = aparelho(id)) {
      auto it = a->find(k);
      if (it != a->end() && it->is_string()) return it->get<std::string>();
    }
    auto it = cenario.find(k);
    if (it != cenario.end() && it->is_string()) return it->get<std::string>();
    return {};
  }

  // A list of texts, the handset's own over the scenario's.
  std::vector<std::string> lista(const std::string& id, const char* k) const {
    // Unlike texto, the key's presence alone decides: a handset value that is not a list gives an
    // empty list and does not fall back to the scenario.
    const json* fonte = nullptr;
    if (const json* a = aparelho(id); a && a->contains(k)) fonte = &(*a)[k];
    else if (cenario.contains(k)) fonte = &cenario[k];
    std::vector<std::string> r;
    if (fonte && fonte->is_array())
      for (auto& v : *fonte)
        if (v.is_string()) r.push_back(v.get<std::string>());
    return r;
  }

  // Per sub-command settings: the handset's own over the scenario's.
  json comando(const std::string& chave, const std::string& id) const {
    json r = json::object();
    auto mesclar = [&](const json& o) {
      auto cs = o.find("comandos");
      if (cs == o.end() || !cs->is_object()) return;
      auto c = cs->find(chave);
      if (c == cs->end() || !c->is_object()) return;
      for (auto it = c->begin(); it != c->end(); ++it) r[it.key()] = it.value();
    };
    // The order matters, as later keys overwrite earlier ones. With {"atraso_ms": 100, "status":
    // 1} for all and {"status": 0} on the handset, the result is a delay of 100 and status 0.
    mesclar(cenario);
    if (const json* a = aparelho(id)) mesclar(*a);
    return r;
  }
};

// Changes the lasting state of one handset.
template <class F>
void mudarEstado(const std::string& id, F f) {
  // Reads the state again instead of using the caller's Mundo, lets f change one handset's object,
  // and writes the whole file back. Without a scenario the change is dropped.
  std::string caminho = caminhoEstado();
  if (caminho.empty()) return;
  json estado = lerJson(caminho);
  json& ap = estado["aparelhos"][id];
  // Indexing a missing key creates a null, which is made an object so that f can set keys in it.
  if (!ap.is_object()) ap = json::object();
  f(ap);
  gravarJson(caminho, estado);
}

// ---- the journal ----

struct Chamada {
  std::vector<std::string> args;
};
// Filled at the start of main, before anything can write to the journal, because each entry
// carries the arguments.
Chamada g_chamada;

// Long-running commands write "inicio" with a null status once they are up, and sair writes "fim"
// with the exit status. A process ended by a signal therefore leaves no "fim". Without
// AVELO_SIM_DIARIO nothing is written.
void anotar(const char* fase, std::optional<int> status) {
  std::string caminho = os::variavel("AVELO_SIM_DIARIO");
  if (caminho.empty()) return;
  std::error_code ec;
  json j = {{"fase", fase},
            {"args", g_chamada.args},
            {"pasta", fs::current_path(ec).string()},
            {"pid", os::idProcesso()},
            {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()}};
  j["status"] = status ? json(*status) : json(nullptr);
  std::string linha = j.dump() + "\n";
  // One append per line, so lines of parallel calls never mix.
  if (FILE* f = std::fopen(caminho.c_str(), "ab")) {
    std::fwrite(linha.data(), 1, linha.size(), f);
    std::fclose(f);
  }
}

// The one way out for the commands. _Exit runs no destructors and waits for no thread, so a
// command can end from any depth, but it does not flush streams either: standard output must be
// flushed first.
[[noreturn]] void sair(int status) {
  std::cout.flush();
  anotar("fim", status);
  std::_Exit(status);
}

// Results go to standard output and messages to standard error, so a caller can parse the first
// alone. endl flushes each line, which a reader on a pipe needs to see it at once.
void saida(const std::string& linha) { std::cout << linha << std::endl; }
void log(const std::string& linha) { std::cerr << linha << std::endl; }

// Status 1 is a failure of the operation; callers pass 2 for wrong usage.
[[noreturn]] void falhar(const std::string& msg, int status = 1) {
  log("error: " + msg);
  sair(status);
}

// ---- arguments ----

struct Args {
  std::vector<std::string> posicionais;
  std::map<std::string, std::string> opcoes;  // "--k=v" and bare "--k" (empty value)
  std::string opcao(const std::string& k) const {
    auto it = opcoes.find(k);
    return it == opcoes.end() ? std::string() : it->second;
  }
  bool tem(const std::string& k) const { return opcoes.count(k) > 0; }
};

// Only the "=" form carries a value: "--udid=A" gives udid = A, while "--udid A" gives an empty
// udid and a positional A. The split is at the first "=", so a value may contain more of them, and
// a repeated option keeps its last value.
Args analisar(const std::vector<std::string>& v) {
  Args a;
  for (auto& s : v) {
    if (s.rfind("--", 0) == 0) {
      auto igual = s.find('=');
      if (igual == std::string::npos) a.opcoes[s.substr(2)] = "";
      else a.opcoes[s.substr(2, igual - 2)] = s.substr(igual + 1);
    } else {
      a.posicionais.push_back(s);
    }
  }
  return a;
}

// Ends the process unless the id is given and listed, so code after it may rely on aparelho(id)
// not being null.
const std::string& exigirAparelho(const Mundo& m, const std::string& id) {
  if (id.empty()) falhar("no device: --udid is required");
  if (!m.listado(id)) falhar("device not found: " + id);
  return id;
}

// ---- sub-commands ----

// Listens on 127.0.0.1:porta. Unlike quiral's own lock port, the tool's ports
// are taken again right after a restart, so old connections waiting out
// TIME_WAIT must not block the bind; a live listener still does.
int escutar(uint16_t porta, std::string& erro) {
#ifdef _WIN32
  // Asio cannot hand a socket back out on Windows; the exclusive listener
  // also keeps a second tool off the port, as the real tool's bind does.
  auto [fd, e] = os::escutarTCP("127.0.0.1", porta);
  if (e) erro = e.mensagem();
  return e ? -1 : fd;
#else
  static asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), porta);
  a.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when the
  // message is built. The address option must come before the bind to have an effect.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    erro = "listen tcp 127.0.0.1:" + std::to_string(porta) + ": " + ec.message();
    return -1;
  }
  // Gives up the descriptor so that the acceptor's destructor does not close it; the caller now
  // owns it.
  return a.release(ec);
#endif
}

void cmdList(const Mundo& m) {
  log("scanning the cable for devices");
  json ids = json::array();
  for (auto it = m.aparelhos().begin(); it != m.aparelhos().end(); ++it)
    if (m.listado(it.key())) ids.push_back(it.key());
  saida(json{{"deviceList", ids}}.dump());
  sair(0);
}

// The pair records the agent keeps, one per trusted handset.
void guardarPareamentos(const Mundo& m, const std::string& pasta) {
  if (pasta.empty()) return;
  for (auto it = m.aparelhos().begin(); it != m.aparelhos().end(); ++it) {
    if (!m.confiado(it.key())) continue;
    fs::path p = fs::path(pasta) / (it.key() + ".plist");
    std::error_code ec;
    // A record already in the folder is left as it is, so repeated calls are cheap and a file put
    // there beforehand survives.
    if (fs::exists(p, ec)) continue;
    std::ofstream(p, std::ios::binary) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<plist version=\"1.0\"><dict><key>UDID</key><string>"
                                       << it.key() << "</string></dict></plist>\n";
  }
}

json listaTuneis(const Mundo& m) {
  json r = json::array();
  for (auto it = m.aparelhos().begin(); it != m.aparelhos().end(); ++it) {
    const std::string& id = it.key();
    if (!m.confiado(id)) continue;
    // Default values; the handset's "tunel" object replaces or adds fields one by one.
    json t = {{"udid", id}, {"address", "fd00::1"}, {"rsdPort", 58783}, {"userspaceTunPort", 60105}};
    auto tun = it->find("tunel");
    if (tun != it->end() && tun->is_object())
      for (auto k = tun->begin(); k != tun->end(); ++k) t[k.key()] = k.value();
    // Set again after the merge, so an override cannot change which handset the entry belongs to.
    t["udid"] = id;
    r.push_back(t);
  }
  return r;
}

void cmdTunnelStart(const Args& a) {
  std::string pasta = a.opcao("pair-record-path");
  if (!pasta.empty()) {
    std::error_code ec;
    fs::create_directories(pasta, ec);
  }
  std::string erro;
  // Binding comes before the announcement: a second agent fails here, and once the log line
  // appears the port is already taken.
  int fd = escutar(PortaAgenteTunel, erro);
  if (fd < 0) falhar("tunnel agent: " + erro);
  // The handler has to stop the very server it is given to, so it captures this pointer, which is
  // set after construction and before servir runs.
  http::Servidor* servidor = nullptr;
  guardarPareamentos(Mundo::ler(), pasta);
  http::Servidor s(fd, [&servidor, &pasta](http::Requisicao& req, http::Resposta& resp) {
    if (req.caminho == "/tunnels" && req.metodo == "GET") {
      // Read for each request, so a test can change the handsets, the delay or the status while
      // the agent runs.
      Mundo m = Mundo::ler();
      auto ag = m.cenario.find("agente_tunel");
      if (ag != m.cenario.end() && ag->is_object()) {
        auto at = ag->find("atraso_ms");
        if (at != ag->end() && at->is_number_integer())
          std::this_thread::sleep_for(std::chrono::milliseconds(at->get<int>()));
        auto st = ag->find("status");
        if (st != ag->end() && st->is_number_integer() && st->get<int>() != 200) {
          resp.erro(st->get<int>(), "indisponível");
          return;
        }
      }
      // Repeated here for a handset that became trusted after the start.
      guardarPareamentos(m, pasta);
      resp.cabecalhos.definir("Content-Type", "application/json");
      resp.escrever(200, listaTuneis(m).dump());
      return;
    }
    if (req.caminho == "/parar" && req.metodo == "POST") {
      resp.escrever(200, "parado\n");
      // The answer is written before the stop, so the caller still gets its 200.
      servidor->parar();
      return;
    }
    resp.erro(404, "not found");
  });
  servidor = &s;
  log("tunnel agent listening on 127.0.0.1:28100");
  anotar("inicio", std::nullopt);
  s.servir();
  log("tunnel agent stopped");
  sair(0);
}

void cmdTunnelStopAgent() {
  http::Cliente cliente(std::chrono::seconds(2));
  http::Pedido p;
  p.metodo = "POST";
  p.url = "http://127.0.0.1:28100/parar";
  auto [resp, erro] = cliente.fazer(os::Contexto::fundo(), p);
  // Nothing to stop is no failure: the command ends with 0 either way.
  if (erro || resp.status != 200) {
    log("no tunnel agent running");
    sair(0);
  }
  // Back only once the port is free again, so a new agent can take it.
  for (int i = 0; i < 100; ++i) {
    // Tries the bind a new agent would make and gives the port back at once. After about 2 s (100
    // tries, 20 ms apart) it stops waiting and still reports success.
    std::string e;
    int fd = escutar(PortaAgenteTunel, e);
    if (fd >= 0) {
      os::fecharDescritor(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log("tunnel agent stopped");
  sair(0);
}

void cmdDevmode(const Mundo& m, const std::string& acao, const std::string& id) {
  exigirAparelho(m, id);
  if (acao == "get") {
    saida(std::string("{\"DeveloperModeEnabled\": ") + (m.devmode(id) ? "true" : "false") + "}");
    sair(0);
  }
  if (acao == "enable") {
    if (m.devmode(id)) {
      log("developer mode already enabled");
      sair(0);
    }
    // A handset with "devmode_habilita" false plays one that refuses the change; its state stays
    // as it was.
    if (!Mundo::flag(*m.aparelho(id), "devmode_habilita", true))
      falhar("enable developer mode: device has a passcode set");
    mudarEstado(id, [](json& e) { e["devmode"] = true; });
    log("developer mode enabled");
    sair(0);
  }
  if (acao == "reveal") {
    // Revealing the menu is kept under its own key and does not turn the mode on.
    mudarEstado(id, [](json& e) { e["devmode_revelado"] = true; });
    log("developer mode menu revealed");
    sair(0);
  }
  falhar("unknown devmode command: " + acao, 2);
}

void cmdImage(const Mundo& m, const std::string& acao, const Args& a, const std::string& id) {
  exigirAparelho(m, id);
  if (acao == "list") {
    if (m.imagemMontada(id))
      saida("[{\"image type\":\"Personalized\",\"image signature\":\"8f1c2a0b7d\"}]");
    else
      saida("[]");
    sair(0);
  }
  if (acao == "auto") {
    // Checked before imagemMontavel, so a handset that already has its image succeeds even if it
    // would refuse a new one.
    if (m.imagemMontada(id)) {
      log("image already mounted");
      sair(0);
    }
    if (!m.imagemMontavel(id)) falhar("mount image: device refused the developer disk image");
    std::string base = a.opcao("basedir");
    // Leaves a placeholder in the folder, so a test can see that basedir was passed on and used.
    if (!base.empty()) {
      std::error_code ec;
      fs::create_directories(base, ec);
      std::ofstream(fs::path(base) / "DeveloperDiskImage.dmg", std::ios::binary) << "imagem simulada\n";
    }
    mudarEstado(id, [](json& e) { e["imagem_montada"] = true; });
    log("downloaded and mounted developer disk image");
    sair(0);
  }
  falhar("unknown image command: " + acao, 2);
}

void cmdApps(const Mundo& m, const std::string& id) {
  exigirAparelho(m, id);
  // The last column is the part after the last dot: "a.b.runner" prints "a.b.runner 1.0 runner".
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole name is used.
  for (auto& b : m.apps(id)) saida(b + " 1.0 " + b.substr(b.rfind('.') + 1));
  sair(0);
}

void cmdInstall(const Mundo& m, const Args& a, const std::string& id) {
  exigirAparelho(m, id);
  std::string caminho = a.opcao("path");
  if (caminho.empty()) falhar("install: --path is required");
  std::ifstream f(caminho, std::ios::binary);
  if (!f) falhar("install: cannot open " + caminho);
  char cab[4] = {};
  f.read(cab, 4);
  // Only the four bytes that open a zip entry are checked; a shorter file fails the count.
  if (f.gcount() != 4 || std::string(cab, 4) != std::string("PK\x03\x04", 4))
    falhar("install: " + caminho + " is not an ipa (zip) archive");
  // The bundle comes from the scenario and not from the archive, so any file with a zip header
  // will do.
  std::string bundle = m.texto(id, "instala");
  if (bundle.empty()) bundle = BundlePadrao;
  mudarEstado(id, [&](json& e) {
    if (!e["apps"].is_array()) e["apps"] = json::array();
    // "apps" holds each bundle once, while "instalados" gets an entry for every install, so a test
    // can count repeated ones.
    if (std::find(e["apps"].begin(), e["apps"].end(), bundle) == e["apps"].end()) e["apps"].push_back(bundle);
    if (!e["instalados"].is_array()) e["instalados"] = json::array();
    e["instalados"].push_back({{"path", caminho}, {"bundle", bundle}});
  });
  log("installed " + bundle);
  sair(0);
}

void cmdRunwda(const Mundo& m, const Args& a, const std::string& id) {
  exigirAparelho(m, id);
  std::string bundle = a.opcao("bundleid");
  auto apps = m.apps(id);
  if (std::find(apps.begin(), apps.end(), bundle) == apps.end()) falhar("runwda: app " + bundle + " not installed");
  std::string agente = m.texto(id, "agente");
  log("running test runner " + bundle);
  // With no agent program set there is nothing to start: the command notes its start and waits,
  // like a runner that is up but serves nothing.
  if (agente.empty()) {
    anotar("inicio", std::nullopt);
    os::Contexto::fundo().esperarFim();
  }
  // porta gives 0 for a port the scenario does not map, and the defaults 18100 and 19100 then take
  // its place.
  int http = m.porta(id, "8100"), tela = m.porta(id, "9100");
  os::Comando cmd;
  cmd.programa = agente;
  cmd.args = {"--http", "127.0.0.1:" + std::to_string(http ? http : 18100), "--tela",
              "127.0.0.1:" + std::to_string(tela ? tela : 19100)};
  std::string config = m.texto(id, "agente_config");
  if (!config.empty()) {
    cmd.args.push_back("--config");
    cmd.args.push_back(config);
  }
  for (auto& extra : m.lista(id, "agente_args")) cmd.args.push_back(extra);
  cmd.saida = os::Saida::herdar();
  // The agent dies with us: it gets a kill on our death from the start.
  auto [proc, erro] = os::Processo::iniciar(cmd);
  if (erro) falhar("runwda: " + erro.mensagem());
  anotar("inicio", std::nullopt);
  // Lives as long as the agent does: an agent that ends with an error gives status 1, a clean end
  // gives 0.
  os::Erro fim = proc->esperar(os::Contexto::fundo());
  if (fim) falhar("runwda: test runner ended: " + fim.mensagem());
  log("test runner ended");
  sair(0);
}

// Copies one direction until the source ends or a socket fails. Only the sending side of the
// target is shut then, so the other end sees the end of the data while the opposite direction can
// go on.
void relay(tcp::socket& de, tcp::socket& para) {
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    size_t n = de.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    asio::write(para, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  boost::system::error_code ec;
  para.shutdown(tcp::socket::shutdown_send, ec);
}

void cmdForward(const Mundo& m, const Args& a, const std::string& id) {
  exigirAparelho(m, id);
  // The command's own name is the first positional, hence three for two ports.
  if (a.posicionais.size() < 3) falhar("forward: usage: forward <host port> <device port> --udid=ID", 2);
  const std::string& local = a.posicionais[1];
  const std::string& remota = a.posicionais[2];
  // An unmapped port fails before anything listens, so the caller gets an error instead of a port
  // that drops its connections.
  int destino = m.porta(id, remota);
  if (destino <= 0) falhar("forward: device port " + remota + " unreachable");
  // atoi gives 0 for text that is no number, and the range check refuses it.
  int portaLocal = std::atoi(local.c_str());
  if (portaLocal <= 0 || portaLocal > 65535) falhar("forward: bad port " + local, 2);
  std::string erro;
  int fd = escutar(static_cast<uint16_t>(portaLocal), erro);
  if (fd < 0) falhar("forward: " + erro);
  asio::io_context ioc;
  tcp::acceptor aceitador(ioc);
  boost::system::error_code ec;
  // From here the acceptor owns the descriptor.
  aceitador.assign(tcp::v4(), fd, ec);
  if (ec) falhar("forward: " + ec.message());
  log("forwarding 127.0.0.1:" + local + " to device port " + remota);
  anotar("inicio", std::nullopt);
  for (;;) {
    auto cliente = std::make_shared<tcp::socket>(ioc);
    aceitador.accept(*cliente, ec);
    // A failed accept does not end the forward; the short sleep keeps a lasting error from
    // spinning the loop.
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // One detached thread per connection, so a slow one does not hold up the others. The reference
    // to ioc stays valid because the accept loop never returns. The calls are synchronous, so ioc
    // needs no run().
    std::thread([cliente, id, remota, &ioc] {
      // The handset side is looked up per connection, as the scenario may change.
      int destino = Mundo::ler().listado(id) ? Mundo::ler().porta(id, remota) : 0;
      boost::system::error_code e;
      // The port is already open on this side, so a handset that has gone shows as a connection
      // accepted and then closed, not as one refused.
      if (destino <= 0) {
        cliente->close(e);
        return;
      }
      auto aparelho = std::make_shared<tcp::socket>(ioc);
      aparelho->connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(destino)}, e);
      if (e) {
        cliente->close(e);
        return;
      }
      // Each direction needs its own thread, as relay blocks. The join keeps this thread until
      // both have ended, and the sockets close when the last shared_ptr goes.
      std::thread volta([aparelho, cliente] { relay(*aparelho, *cliente); });
      relay(*cliente, *aparelho);
      volta.join();
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_chamada.args.push_back(argv[i]);
  Args a = analisar(g_chamada.args);
  std::string sub = a.posicionais.empty() ? std::string() : a.posicionais[0];
  std::string acao = a.posicionais.size() > 1 ? a.posicionais[1] : std::string();
  std::string chave = sub;
  // Commands with an action are keyed by both words, as in "devmode enable", so the scenario can
  // set each action apart.
  if (sub == "tunnel" || sub == "devmode" || sub == "image") chave += " " + acao;
  std::string id = a.opcao("udid");

  Mundo m = Mundo::ler();
  json c = m.comando(chave, id);
  // The scenario's overrides come in a fixed order: the delay, then lines on standard error, then
  // text on standard output, then the status.
  if (auto it = c.find("atraso_ms"); it != c.end() && it->is_number_integer())
    std::this_thread::sleep_for(std::chrono::milliseconds(it->get<int>()));
  if (auto it = c.find("linhas"); it != c.end() && it->is_array())
    for (auto& l : *it)
      if (l.is_string()) log(l.get<std::string>());
  if (auto it = c.find("saida"); it != c.end() && it->is_string()) std::cout << it->get<std::string>() << std::flush;
  // A status, even 0, ends the call here: the command does not run and changes no state. Without
  // one, the lines and text above are added to what the command itself prints.
  if (auto it = c.find("status"); it != c.end() && it->is_number_integer()) sair(it->get<int>());
  // The delay and lines may have taken a while: read afresh.
  m = Mundo::ler();

  // Each command ends the process or loops for good, so the error at the bottom is reached only
  // when none matched.
  if (sub == "list") cmdList(m);
  if (chave == "tunnel start") cmdTunnelStart(a);
  if (chave == "tunnel stopagent") cmdTunnelStopAgent();
  if (sub == "devmode") cmdDevmode(m, acao, id);
  if (sub == "image") cmdImage(m, acao, a, id);
  if (sub == "apps") cmdApps(m, id);
  if (sub == "install") cmdInstall(m, a, id);
  if (sub == "runwda") cmdRunwda(m, a, id);
  if (sub == "forward") cmdForward(m, a, id);
  falhar("unknown command: " + (chave.empty() ? std::string("(none)") : chave), 2);
}
