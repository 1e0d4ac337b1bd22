/*
 * Checks configuration loading, the status record and the package lookup against real files in
 * temporary folders. The configuration cases mostly run through one table, with a dados and a prog
 * folder for each row. The status test points the process-wide logger at a file and compares the
 * lines written there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config.hpp"
#include "estado.hpp"
#include "inicio.hpp"
#include "os/log.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"

namespace fs = std::filesystem;

namespace {

// Compared byte for byte with the seeded file, so key order, indentation and the absent final line
// feed all count.
const char* const kPadrao =
    "{\n"
    "  \"runner_bundle\": \"br.brasca.quiral.pelvetrunner\",\n"
    "  \"pelvet\": \"WebDriverAgentRunner.pelvet\",\n"
    "  \"whatsapp_bundle\": \"net.whatsapp.WhatsAppSMB,net.whatsapp.WhatsApp\",\n"
    "  \"udid\": \"\",\n"
    "  \"fps\": 20,\n"
    "  \"escala\": 60,\n"
    "  \"qualidade\": 50\n"
    "}";

// A null esperadoEmDados leaves the file's bytes unchecked; the fields of esperado are compared in
// each row.
struct Caso {
  const char* nome;
  const char* emDados;     // nullptr = no file
  const char* aoLado;      // nullptr = no file
  const char* esperadoEmDados;  // bytes of dados/config.json afterwards
  quiral::Config esperado;
};

// Starts from the defaults, so a row names only the fields it expects to differ.
quiral::Config com(std::function<void(quiral::Config&)> f) {
  quiral::Config c;
  f(c);
  return c;
}

}  // namespace

TEST(Config, Tabela) {
  // An empty file beside the program counts as none and the defaults are written, while invalid
  // text there is copied unchanged and still yields the defaults. In the wrong-type row 12.5 is no
  // integer and 99999999999 does not fit a 32-bit int, so both fields keep their defaults, yet the
  // usable pelvet next to them is applied.
  const Caso casos[] = {
      {"nenhum arquivo", nullptr, nullptr, kPadrao, quiral::Config{}},
      {"vazio ao lado do programa", nullptr, "", kPadrao, quiral::Config{}},
      {"inválido ao lado é copiado byte a byte", nullptr, "{nao é json\x01", "{nao é json\x01", quiral::Config{}},
      {"só udid", "{\"udid\":\"ABC\"}", nullptr, "{\"udid\":\"ABC\"}", com([](auto& c) { c.Udid = "ABC"; })},
      {"ao lado é copiado e usado", nullptr, "{\"fps\": 30}", "{\"fps\": 30}", com([](auto& c) { c.FPS = 30; })},
      {"chaves em outra caixa", "{\"UDID\":\"X\",\"Fps\":5,\"WHATSAPP_BUNDLE\":\"a.b\"}", nullptr, nullptr,
       com([](auto& c) {
         c.Udid = "X";
         c.FPS = 5;
         c.WhatsApp = "a.b";
       })},
      {"tipo errado mantém o padrão", "{\"fps\":\"30\",\"escala\":12.5,\"qualidade\":99999999999,\"udid\":7,\"pelvet\":\"P\"}",
       nullptr, nullptr, com([](auto& c) { c.Pelvet = "P"; })},
      {"chaves desconhecidas ignoradas", "{\"outra\":1,\"escala\":70}", nullptr, nullptr,
       com([](auto& c) { c.Escala = 70; })},
      {"não é objeto", "[1,2]", nullptr, "[1,2]", quiral::Config{}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // A fresh folder for each row, so a config.json seeded by one is not read by the next.
    teste::PastaTemp t;
    fs::create_directories(t / "dados");
    fs::create_directories(t / "prog");
    if (caso.emDados) teste::escreverArquivo(t / "dados" / "config.json", caso.emDados);
    if (caso.aoLado) teste::escreverArquivo(t / "prog" / "config.json", caso.aoLado);
    auto c = quiral::lerConfig((t / "dados").string(), (t / "prog").string());
    EXPECT_EQ(c.Runner, caso.esperado.Runner);
    EXPECT_EQ(c.Pelvet, caso.esperado.Pelvet);
    EXPECT_EQ(c.WhatsApp, caso.esperado.WhatsApp);
    EXPECT_EQ(c.Udid, caso.esperado.Udid);
    EXPECT_EQ(c.FPS, caso.esperado.FPS);
    EXPECT_EQ(c.Escala, caso.esperado.Escala);
    EXPECT_EQ(c.Qualidade, caso.esperado.Qualidade);
    if (caso.esperadoEmDados) {
      EXPECT_EQ(teste::lerArquivo(t / "dados" / "config.json"), caso.esperadoEmDados);
    }
  }
}

// The data folder does not exist and no program folder is given, yet the defaults still come back.
TEST(Config, PastaDeDadosInexistenteNaoImpedeOsPadroes) {
  teste::PastaTemp t;
  auto c = quiral::lerConfig((t / "nao" / "existe").string(), "");
  EXPECT_EQ(c.FPS, 20);
}

// Five calls give three lines: the change from U1 to U2 and pronto turning true leave phase and
// detail as they were, so neither is logged.
TEST(Estado, FixarSoRegistraMudancaDeFaseOuDetalhe) {
  teste::PastaTemp t;
  auto log = t / "log";
  auto [fd, e] = os::abrirParaAcrescentar(log.string(), 0644);
  ASSERT_FALSE(e);
  os::log::definirSaida(fd);
  quiral::Estado estado(t.caminho().string(), "");
  estado.fixar("conexao", "abrindo", "U1", false);
  estado.fixar("conexao", "abrindo", "U2", false);
  estado.fixar("conexao", "abrindo", "U2", true);
  estado.fixar("pronto", "", "U2", true);
  estado.marcar("tunel", "ligando");
  // Points the logger away from the file before its text is read.
  os::log::definirSaida(-1);
  std::string texto = teste::lerArquivo(log);
  std::vector<std::string> linhas;
  // Each line: "2006/01/02 15:04:05 " then the message.
  for (size_t i = 0; i < texto.size();) {
    size_t f = texto.find('\n', i);
    std::string l = texto.substr(i, f - i);
    EXPECT_EQ(l[4], '/');
    EXPECT_EQ(l[13], ':');
    // The stamp takes 19 characters and a space follows, so the message starts at index 20.
    linhas.push_back(l.substr(20));
    i = f + 1;
  }
  ASSERT_EQ(linhas.size(), 3u) << texto;
  EXPECT_EQ(linhas[0], "fase conexao U1 abrindo");
  // The empty detail leaves the format's separating space at the end.
  EXPECT_EQ(linhas[1], "fase pronto U2 ");
  EXPECT_EQ(linhas[2], "tunel: ligando");
  EXPECT_TRUE(estado.tomarRefazer() == false);
  estado.pedirRefazer();
  EXPECT_TRUE(estado.tomarRefazer());
  // False again because the take before it cleared the flag.
  EXPECT_FALSE(estado.tomarRefazer());
}

// Goes through the order of preference step by step: no file, an empty one in dados, a filled one
// beside the program, and at last a filled one in dados, which takes over.
TEST(CaminhoIPA, PrefereDadosNaoVazioDepoisOPrograma) {
  teste::PastaTemp t;
  fs::create_directories(t / "dados");
  fs::create_directories(t / "prog");
  auto d = (t / "dados").string(), p = (t / "prog").string();
  EXPECT_EQ(quiral::caminhoIPA(d, p), "");
  teste::escreverArquivo(t / "dados" / "BrascaQuiral.ipa", "");
  EXPECT_EQ(quiral::caminhoIPA(d, p), "");
  teste::escreverArquivo(t / "prog" / "BrascaQuiral.ipa", "PK\x03\x04");
  EXPECT_EQ(quiral::caminhoIPA(d, p), (t / "prog" / "BrascaQuiral.ipa").string());
  teste::escreverArquivo(t / "dados" / "BrascaQuiral.ipa", "PK\x03\x04");
  EXPECT_EQ(quiral::caminhoIPA(d, p), (t / "dados" / "BrascaQuiral.ipa").string());
}
