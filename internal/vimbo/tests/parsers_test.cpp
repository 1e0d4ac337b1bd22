// The parsers, ultimaLinha and the tunnel reader.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http.hpp"
#include "os/sistema.hpp"
#include "rede_privada.hpp"
#include "vimbo/vimbo.hpp"

namespace {

using namespace std::chrono_literals;
using vimbo::Tunel;
using Ids = std::vector<std::string>;

TEST(UltimaLinha, Tabela) {
  // Exactly at the limit, so it must come back uncut; three more bytes must be cut off again.
  std::string a300(300, 'a');
  // The limit counts bytes: "é" has 2, "€" 3 and "😀" 4. After 298 letters "€" would end at 301 and
  // is dropped whole; after 297 it ends at 300 and stays. In the last row the emoji ends at
  // exactly 300, so only the "b" goes.
  struct Caso {
    std::string entrada, esperado;
  } casos[] = {
      {"", ""},
      {"   \n\t\n", ""},
      {"só uma", "só uma"},
      {"primeira\nsegunda\n\n  \n", "segunda"},
      {"  \n  recuada  \n", "recuada"},
      {"x\r\ny\r\n", "y"},
      {"antes\n" + a300, a300},
      {"antes\n" + a300 + "bcd", a300},
      // A character that would be split is left out whole.
      {std::string(299, 'a') + "é" + "z", std::string(299, 'a')},
      {std::string(298, 'a') + "€", std::string(298, 'a')},
      {std::string(297, 'a') + "€", std::string(297, 'a') + "€"},
      {std::string(297, 'a') + "😀", std::string(297, 'a')},
      {std::string(296, 'a') + "😀" + "b", std::string(296, 'a') + "😀"},
  };
  for (const auto& c : casos) {
    std::string r = vimbo::ultimaLinha(c.entrada);
    EXPECT_EQ(r, c.esperado) << "entrada: " << c.entrada.substr(0, 40);
    EXPECT_LE(r.size(), 300u);
  }
}

TEST(ParseLista, Tabela) {
  // The first line that qualifies wins, and an empty list qualifies. Broken JSON, a number among
  // the ids or a string in place of the list make the search move on to the next line.
  struct Caso {
    const char* nome;
    std::string entrada;
    Ids esperado;
  } casos[] = {
      {"linhas de log antes", "INFO procurando\nWARN algo\n{\"deviceList\":[\"A\",\"B\"]}\n", {"A", "B"}},
      {"sem linha da lista", "INFO procurando\n{\"outra\":1}\n", {}},
      {"vazio", "", {}},
      {"lista vazia encerra a busca", "{\"deviceList\":[]}\n{\"deviceList\":[\"X\"]}", {}},
      {"primeira que qualifica", "{\"deviceList\":[\"A\"]}\n{\"deviceList\":[\"B\"]}", {"A"}},
      {"espaços e CRLF", "  {\"deviceList\": [\"A\"]}  \r\n", {"A"}},
      {"JSON quebrado é pulado", "{\"deviceList\":[\"A\"\n{\"deviceList\":[\"B\"]}", {"B"}},
      {"tipo errado é pulado", "{\"deviceList\":[1]}\n{\"deviceList\":\"A\"}\n{\"deviceList\":[\"C\"]}", {"C"}},
      {"chave sem caixa", "{\"DEVICELIST\":[\"A\"]}", {"A"}},
      {"chave exata antes da sem caixa", "{\"devicelist\":[\"x\"],\"deviceList\":[\"y\"]}", {"y"}},
      {"array no topo não é objeto", "[\"A\"]\n", {}},
      {"chaves desconhecidas ignoradas", "{\"n\":2,\"deviceList\":[\"A\"],\"z\":null}", {"A"}},
  };
  for (const auto& c : casos) EXPECT_EQ(vimbo::ParseLista(c.entrada), c.esperado) << c.nome;
}

TEST(ParseTuneis, Tabela) {
  // Field order is udid, address, rsdPort, userspaceTunPort. The row with keys in odd case must
  // give this same value.
  Tunel a{"A", "fd00::1", 58783, 60105};
  // A document that is not an array gives no tunnels, and neither do entries that are not objects.
  // A port sent as the string "58783" costs just that field: it stays 0 and the entry is kept.
  struct Caso {
    const char* nome;
    std::string entrada;
    std::vector<Tunel> esperado;
  } casos[] = {
      {"duas entradas",
       R"([{"udid":"A","address":"fd00::1","rsdPort":58783,"userspaceTunPort":60105},)"
       R"({"udid":"B","address":"fd00::2","rsdPort":1,"userspaceTunPort":2,"extra":true}])",
       {a, {"B", "fd00::2", 1, 2}}},
      {"vazia", "[]", {}},
      {"objeto em vez de array", R"({"udid":"A"})", {}},
      {"array de números", "[1,2]", {}},
      {"JSON quebrado", R"([{"udid":"A","address":)", {}},
      {"texto qualquer", "Service Unavailable", {}},
      {"campo de tipo errado fica vazio", R"([{"udid":"A","address":"fd00::1","rsdPort":"58783","userspaceTunPort":60105}])",
       {{"A", "fd00::1", 0, 60105}}},
      {"chaves sem caixa", R"([{"UDID":"A","Address":"fd00::1","RSDPORT":58783,"userspacetunport":60105}])", {a}},
  };
  for (const auto& c : casos) EXPECT_EQ(vimbo::ParseTuneis(c.entrada), c.esperado) << c.nome;
}

TEST(ParseDevMode, Tabela) {
  // The quotes belong to the match, so the bare text "DeveloperModeEnabled: true" is rejected.
  struct Caso {
    std::string entrada;
    bool esperado;
  } casos[] = {
      {R"({"DeveloperModeEnabled":true})", true},
      {R"({"DeveloperModeEnabled": true})", true},
      {"INFO conectando\n{ \"DeveloperModeEnabled\" :  true }\n", true},
      {R"({"DeveloperModeEnabled":false})", false},
      {"", false},
      {"DeveloperModeEnabled: true", false},
      // Only blanks are removed, not tabs.
      {"{\"DeveloperModeEnabled\":\ttrue}", false},
  };
  for (const auto& c : casos) EXPECT_EQ(vimbo::ParseDevMode(c.entrada), c.esperado) << c.entrada;
}

TEST(ImagemMontadaSaida, Tabela) {
  // The phrase counts wherever it stands, as a JSON key or in plain text, but its case must match.
  EXPECT_TRUE(vimbo::ImagemMontadaSaida(R"([{"image signature":"ab12"}])"));
  EXPECT_TRUE(vimbo::ImagemMontadaSaida("mounted\nimage signature: ab12\n"));
  EXPECT_FALSE(vimbo::ImagemMontadaSaida("[]"));
  EXPECT_FALSE(vimbo::ImagemMontadaSaida("Image Signature: ab12"));
  EXPECT_FALSE(vimbo::ImagemMontadaSaida(""));
}

TEST(AppNaLista, Tabela) {
  // The second row is indented and ends in CRLF, so blanks before the id must be skipped and the
  // '\r' must not spoil the match.
  const char* lista = "com.ostrel.Mapas 1.0 Maps\n  br.brasca.runner 2.1 Runner\r\ncom.x.longo 1 X\n";
  struct Caso {
    std::string texto, bundle;
    bool esperado;
  } casos[] = {
      {lista, "com.ostrel.Mapas", true},
      {lista, "br.brasca.runner", true},
      {lista, "com.x", false},           // only begins a longer first field
      {lista, "Maps", false},            // a later field
      {lista, "1.0", false},
      {"com.x\r\n", "com.x", true},
      {"com.x\tversão", "com.x", true},
      {"", "", false},
      {lista, "", false},
  };
  for (const auto& c : casos) EXPECT_EQ(vimbo::AppNaLista(c.texto, c.bundle), c.esperado) << c.bundle;
}

// A local tunnel agent on a loopback port the system picks: under Wine every
// test program shares one network, so a fixed range could meet a simulator's.
class AgenteLocal {
 public:
  // Port 0 lets the system choose, so the real number is read back from the descriptor. Failure is
  // thrown because gtest's ASSERT macros cannot be used in a constructor.
  explicit AgenteLocal(http::Manipulador m) {
    auto [fd, erro] = os::escutarTCP("127.0.0.1", 0);
    if (erro) throw std::runtime_error(erro.mensagem());
    porta_ = os::portaLocal(fd);
    servidor_ = std::make_unique<http::Servidor>(fd, std::move(m));
    // Started last, since the thread uses servidor_ at once.
    t_ = std::thread([this] { servidor_->servir(); });
  }
  ~AgenteLocal() {
    // Stopping comes before joining: join waits for servir() to return, and destroying a thread
    // that is still joinable would end the program.
    servidor_->parar();
    t_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(porta_); }

 private:
  int porta_;
  std::unique_ptr<http::Servidor> servidor_;
  std::thread t_;
};

// A port nobody listens on: one the system handed out and took back.
int portaDeTeste() {
  auto [fd, erro] = os::escutarTCP("127.0.0.1", 0);
  // 0 stands for failure, and the caller asserts against it before building an address.
  if (erro) return 0;
  int p = os::portaLocal(fd);
  os::fecharDescritor(fd);
  return p > 0 ? p : 0;
}

TEST(Tuneis, RespostasDoAgente) {
  // The flag follows the status and the list follows the body: a 200 with the wrong shape is read
  // but empty, while a 503 with a valid "[]" is not read.
  struct Caso {
    const char* nome;
    int status;
    std::string corpo;
    std::vector<Tunel> tuneis;
    bool lido;
  } casos[] = {
      {"200 com entradas", 200, R"([{"udid":"A","address":"fd00::1","rsdPort":58783,"userspaceTunPort":60105}])",
       {{"A", "fd00::1", 58783, 60105}}, true},
      {"200 vazio", 200, "[]", {}, true},
      {"forma errada", 200, R"({"tunnels":[]})", {}, true},
      {"503", 503, "[]", {}, false},
      {"404", 404, "", {}, false},
  };
  for (const auto& c : casos) {
    // Declared before the agent so that it is destroyed after it; the handler writes to it from
    // the server's thread.
    std::string caminhoVisto;
    AgenteLocal agente([&](http::Requisicao& req, http::Resposta& resp) {
      caminhoVisto = req.metodo + " " + req.caminho;
      resp.escrever(c.status, c.corpo);
    });
    auto [tuneis, lido] = vimbo::Tuneis(agente.base());
    EXPECT_EQ(tuneis, c.tuneis) << c.nome;
    EXPECT_EQ(lido, c.lido) << c.nome;
    EXPECT_EQ(caminhoVisto, "GET /tunnels") << c.nome;
  }
}

TEST(Tuneis, NinguemEscutando) {
  int porta = portaDeTeste();
  ASSERT_NE(porta, 0);
  // Nothing accepts the connection, so the request itself fails and the flag must be false.
  auto [tuneis, lido] = vimbo::lerTuneis("http://127.0.0.1:" + std::to_string(porta));
  EXPECT_TRUE(tuneis.empty());
  EXPECT_FALSE(lido);
}

TEST(Tuneis, AgenteQueNuncaRespondeVoltaEm3s) {
  // Accepts connections (the kernel does) and never answers.
  auto [fd, erro] = os::escutarTCP("127.0.0.1", 0);
  ASSERT_FALSE(erro) << erro.mensagem();
  int porta = os::portaLocal(fd);
  ASSERT_GT(porta, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto [tuneis, lido] = vimbo::Tuneis("http://127.0.0.1:" + std::to_string(porta));
  auto passou = std::chrono::steady_clock::now() - t0;
  os::fecharDescritor(fd);
  EXPECT_FALSE(lido);
  EXPECT_TRUE(tuneis.empty());
  // The lower bound shows that the client really waited for its limit; a quick connection error
  // would also give false.
  EXPECT_GE(passou, 2500ms);
  EXPECT_LT(passou, 8s);  // the 3 s limit, not a hang
}

TEST(Tuneis, CorpoLentoTambemCabeNoLimite) {
  auto [ctx, cancelar] = os::Contexto::comCancelamento(os::Contexto::fundo());
  // The status and the first byte are sent at once, then the body stalls. A limit that covered
  // just the connection or the first byte would not end this request. The handler holds its own
  // copy of the context.
  AgenteLocal agente([c = ctx](http::Requisicao&, http::Resposta& resp) {
    resp.iniciarFluxo(200);
    resp.enviar("[");
    c.esperar(10s);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto [tuneis, lido] = vimbo::Tuneis(agente.base());
  auto passou = std::chrono::steady_clock::now() - t0;
  // Releases the handler from its 10 s wait. The agent's destructor joins the server thread at the
  // end of the test and could otherwise be held up by it.
  cancelar();
  EXPECT_FALSE(lido);
  EXPECT_LT(passou, 8s);  // the 3 s limit, not the agent's 10 s
}

}  // namespace
