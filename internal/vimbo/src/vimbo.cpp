/*
 * Runs the device tool as a child process, bounds its time and output, and turns what it prints
 * into values. An Aparelho operation appends the handset id, goes through Executor::Rodar and,
 * where it asks a question, hands the text to a pure parser. Output and error travel side by side,
 * so a caller has to look at the error before relying on the value. The tunnel list takes another
 * path: an HTTP GET to the agent, whose body goes to ParseTuneis.
 */
#include "vimbo/vimbo.hpp"

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace vimbo {

namespace {

using json = nlohmann::json;

constexpr std::string_view Brancos = " \t\n\r\v\f";

// The result is a view into the caller's text and lives no longer than it. Blank input returns
// early because npos as a start position would make substr throw.
std::string_view aparar(std::string_view s) {
  auto ini = s.find_first_not_of(Brancos);
  if (ini == std::string_view::npos) return {};
  auto fim = s.find_last_not_of(Brancos);
  return s.substr(ini, fim - ini + 1);
}

// Continuation bytes have the form 10xxxxxx. In "é" (C3 A9), A9 passes the test and the lead byte
// C3 does not.
bool continuacaoUtf8(unsigned char c) { return (c & 0xC0) == 0x80; }

// A key matched exactly and, failing that, without regard to case.
const json* campo(const json& obj, std::string_view nome) {
  // The pointer returned points into obj, so obj must outlive its use; null means the key is
  // absent.
  if (!obj.is_object()) return nullptr;
  // The exact match goes first so that an object holding both "devicelist" and "deviceList" does
  // not depend on key order.
  if (auto it = obj.find(nome); it != obj.end()) return &*it;
  auto igual = [&](const std::string& k) {
    if (k.size() != nome.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      // std::tolower is undefined for negative values, which a plain char can hold for bytes above
      // 127.
      unsigned char a = static_cast<unsigned char>(k[i]), b = static_cast<unsigned char>(nome[i]);
      if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
  };
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (igual(it.key())) return &it.value();
  return nullptr;
}

// Output of one run: only the tail is kept, so a chatty run stays bounded.
class Buffer {
 public:
  void acrescentar(std::string_view pedaco) {
    dados_.append(pedaco);
    // Cutting waits for a quarter of slack, 1,310,720 bytes. Erasing at the front moves about 1
    // MiB, so doing it for every chunk past the limit would be costly.
    if (dados_.size() > LimiteSaida + LimiteSaida / 4) cortar();
  }
  // Trims the remaining slack, then moves the text out, so this is meant as the last call on the
  // buffer.
  std::string texto() {
    if (dados_.size() > LimiteSaida) cortar();
    return std::move(dados_);
  }

 private:
  void cortar() {
    // Needs more than LimiteSaida bytes, or the subtraction would wrap; both callers check. The
    // loop then steps over continuation bytes, so the kept tail does not begin in the middle of a
    // character.
    size_t corte = dados_.size() - LimiteSaida;
    while (corte < dados_.size() && continuacaoUtf8(static_cast<unsigned char>(dados_[corte]))) ++corte;
    dados_.erase(0, corte);
  }
  std::string dados_;
};

}  // namespace

std::pair<std::string, os::Erro> ExecutorReal::Rodar(const os::Contexto& ctx,
                                                     const std::vector<std::string>& args) const {
  // A zero or negative limit falls back to the default.
  auto limite = Limite > os::Duracao::zero() ? Limite : std::chrono::duration_cast<os::Duracao>(std::chrono::seconds(120));
  // The derived context ends with the caller's or at the limit, whichever comes first.
  auto [c, cancelar] = os::Contexto::comLimite(ctx, limite);

  os::Comando cmd;
  cmd.programa = Avelo;
  cmd.args = args;
  cmd.pasta = Dir;
  cmd.saida = os::Saida::capturar();

  Buffer buf;
  os::Erro erro;
  // Runs after the fields are filled, so the hook sees the complete command and can still change
  // it.
  if (Preparar) Preparar(cmd);
  auto [proc, erroInicio] = os::Processo::iniciar(cmd);
  if (erroInicio) {
    erro = erroInicio;
  } else {
    // Reached only when the start succeeded, so the hook receives a real process.
    if (Depois) Depois(*proc);
    // Waits on the limited context c, not ctx. The callback writes to buf, which has to live until
    // this returns.
    erro = proc->esperar(c, [&buf](std::string_view p) { buf.acrescentar(p); });
  }
  cancelar();
  std::string saida = buf.texto();
  if (erro) {
    // front() on an empty vector is undefined, hence the check.
    std::string sub = args.empty() ? std::string() : args.front();
    // Wraps the cause between the subcommand and the tool's last words, as in "avelo list:
    // <cause>: <last line>". Long output stays out of the message but is still returned beside it.
    return {saida, os::Erro::embrulhar("avelo " + sub + ": ", erro, ": " + ultimaLinha(saida))};
  }
  return {saida, {}};
}

std::string ultimaLinha(std::string_view texto) {
  // Trimming comes first; otherwise a final newline would make the last line empty.
  std::string_view t = aparar(texto);
  auto lf = t.rfind('\n');
  std::string_view ultima = lf == std::string_view::npos ? t : t.substr(lf + 1);
  if (ultima.size() > 300) {
    // Byte 300 is the first one dropped. If it continues a character, the cut moves back to that
    // character's lead byte: 299 letters and then "é" give a cut at 299.
    size_t corte = 300;
    while (corte > 0 && continuacaoUtf8(static_cast<unsigned char>(ultima[corte]))) --corte;
    ultima = ultima.substr(0, corte);
  }
  return std::string(ultima);
}

std::pair<std::vector<std::string>, os::Erro> Listar(const os::Contexto& ctx, const Executor& ex) {
  auto [saida, erro] = ex.Rodar(ctx, {"list"});
  // Unlike the Aparelho queries, a failed run's output is not parsed here.
  if (erro) return {{}, erro};
  return {ParseLista(saida), {}};
}

std::vector<std::string> ParseLista(std::string_view texto) {
  size_t ini = 0;
  // The bound is inclusive because a start equal to the size is a valid empty last line. After a
  // line without '\n', ini becomes size + 1 and ends the loop.
  while (ini <= texto.size()) {
    size_t fim = texto.find('\n', ini);
    std::string_view linha = texto.substr(ini, fim == std::string_view::npos ? std::string_view::npos : fim - ini);
    ini = fim == std::string_view::npos ? texto.size() + 1 : fim + 1;

    linha = aparar(linha);
    // Log lines are passed over cheaply, before the JSON parser sees them.
    if (linha.empty() || linha.front() != '{') continue;
    // With exceptions switched off, broken JSON comes back as a discarded value and the search
    // goes on.
    json obj = json::parse(linha, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) continue;
    const json* lista = campo(obj, "deviceList");
    if (!lista || !lista->is_array()) continue;
    std::vector<std::string> ids;
    // One id that is not a string disqualifies the whole line, so a partly filled list is not
    // returned.
    bool valida = true;
    for (const auto& v : *lista) {
      if (!v.is_string()) {
        valida = false;
        break;
      }
      ids.push_back(v.get<std::string>());
    }
    // An empty list qualifies as well and ends the search, even if a later line names handsets.
    if (valida) return ids;
  }
  return {};
}

std::vector<Tunel> ParseTuneis(std::string_view bytes) {
  std::vector<Tunel> tuneis;
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return tuneis;
  // Both helpers leave dest untouched on a missing or mistyped key, so the Tunel defaults remain:
  // an empty string or port 0.
  auto texto = [](const json& o, std::string_view k, std::string& dest) {
    if (const json* v = campo(o, k); v && v->is_string()) dest = v->get<std::string>();
  };
  auto inteiro = [](const json& o, std::string_view k, int64_t& dest) {
    if (const json* v = campo(o, k); v && v->is_number_integer()) {
      // An unsigned value above INT64_MAX would not survive the conversion to int64_t, so the
      // field keeps its default.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
      dest = v->get<int64_t>();
    }
  };
  for (const auto& o : doc) {
    // Entries of the wrong kind are skipped; fields of the wrong kind stay empty.
    if (!o.is_object()) continue;
    Tunel t;
    texto(o, "udid", t.Udid);
    texto(o, "address", t.Endereco);
    inteiro(o, "rsdPort", t.PortaRSD);
    inteiro(o, "userspaceTunPort", t.PortaUserspace);
    tuneis.push_back(std::move(t));
  }
  return tuneis;
}

namespace {
const http::Cliente& clienteTuneis() {
  // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
  static const http::Cliente cliente(std::chrono::duration_cast<os::Duracao>(std::chrono::seconds(3)));
  return cliente;
}
}  // namespace

std::function<std::pair<std::vector<Tunel>, bool>(const std::string&)> Tuneis = lerTuneis;

std::pair<std::vector<Tunel>, bool> lerTuneis(const std::string& base) {
  http::Pedido p;
  p.url = base + "/tunnels";
  // The background context cannot be cancelled by the caller, so the client's own 3 s limit is
  // what bounds this call.
  auto [resp, erro] = clienteTuneis().fazer(os::Contexto::fundo(), p);
  if (erro || resp.status != 200) return {{}, false};
  // A 200 whose body is not a JSON array still counts as read and gives an empty list with true.
  return {ParseTuneis(resp.corpo), true};
}

// Searches the text instead of parsing JSON, so log lines around the object do not matter.
// Dropping spaces lets "\"DeveloperModeEnabled\" :  true" match; a tab there would still prevent
// it.
bool ParseDevMode(std::string_view texto) {
  std::string semBrancos;
  semBrancos.reserve(texto.size());
  for (char c : texto)
    if (c != ' ') semBrancos.push_back(c);
  return semBrancos.find("\"DeveloperModeEnabled\":true") != std::string::npos;
}

bool ImagemMontadaSaida(std::string_view texto) { return texto.find("image signature") != std::string_view::npos; }

bool AppNaLista(std::string_view texto, std::string_view bundleId) {
  size_t ini = 0;
  while (ini <= texto.size()) {
    size_t fim = texto.find('\n', ini);
    std::string_view linha = texto.substr(ini, fim == std::string_view::npos ? std::string_view::npos : fim - ini);
    ini = fim == std::string_view::npos ? texto.size() + 1 : fim + 1;
    auto a = linha.find_first_not_of(Brancos);
    if (a == std::string_view::npos) continue;
    auto b = linha.find_first_of(Brancos, a);
    std::string_view primeiro = linha.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
    // The whole first field must be equal, so "com.x" does not match "com.x.longo". That field has
    // at least one character, so an empty bundleId finds nothing.
    if (primeiro == bundleId) return true;
  }
  return false;
}

std::pair<std::string, os::Erro> Aparelho::rodar(const os::Contexto& ctx, std::vector<std::string> args) const {
  // args was taken by value, so the id is added to this call's own copy.
  args.push_back("--udid=" + Udid);
  if (!Ex) return {"", os::Erro::novo("avelo: nenhum executor")};
  return Ex->Rodar(ctx, args);
}

std::pair<bool, os::Erro> Aparelho::DevModeLigado(const os::Contexto& ctx) const {
  auto [saida, erro] = rodar(ctx, {"devmode", "get"});
  // The text is parsed even when the run failed, so true can come together with an error.
  return {ParseDevMode(saida), erro};
}

os::Erro Aparelho::RevelarDevMode(const os::Contexto& ctx) const {
  auto [s1, erroEnable] = rodar(ctx, {"devmode", "enable", "--enable-post-restart"});
  // "reveal" is the fallback for a failed "enable". The first error is then dropped and the
  // outcome of "reveal" alone decides.
  if (!erroEnable) return {};
  auto [s2, erroReveal] = rodar(ctx, {"devmode", "reveal"});
  return erroReveal;
}

std::pair<bool, os::Erro> Aparelho::ImagemMontada(const os::Contexto& ctx) const {
  auto [saida, erro] = rodar(ctx, {"image", "list"});
  return {ImagemMontadaSaida(saida), erro};
}

os::Erro Aparelho::MontarImagem(const os::Contexto& ctx) const {
  auto [saida, erro] = rodar(ctx, {"image", "auto", "--basedir=" + Imagens});
  if (erro) return erro;
  // A successful exit is not taken as proof of mounting; the image list is asked afterwards. If it
  // shows none, the error quotes the last line of the mount run, not of the list.
  auto [montada, erroLista] = ImagemMontada(ctx);
  if (erroLista) return erroLista;
  if (montada) return {};
  return os::Erro::novo("imagem de desenvolvedor não montou: " + ultimaLinha(saida));
}

std::pair<bool, os::Erro> Aparelho::AppInstalado(const os::Contexto& ctx) const {
  auto [saida, erro] = rodar(ctx, {"apps", "--list"});
  return {AppNaLista(saida, Runner), erro};
}

os::Erro Aparelho::InstalarApp(const os::Contexto& ctx, const std::string& pacote) const {
  return rodar(ctx, {"install", "--path=" + pacote}).second;
}

}  // namespace vimbo
