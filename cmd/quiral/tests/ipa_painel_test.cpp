#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "estado.hpp"
#include "ipa.hpp"
#include "painel/painel.hpp"
#include "pasta_temp.hpp"
#include "quiral_instalado.hpp"
#include "rede_privada.hpp"
#include "upload_cru.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A package stream of n bytes of one letter, handed out slowly in pieces;
// it fails at falharEm bytes when that is set.
painel::Leitor pacote(char letra, size_t n, size_t falharEm = SIZE_MAX) {
  // The position is shared by pointer, so copies of the returned reader continue one stream
  // instead of each starting at zero.
  auto dados = std::make_shared<size_t>(0);
  return [=](char* buf, size_t k) -> std::pair<size_t, os::Erro> {
    if (*dados >= falharEm) return {0, os::Erro::novo("conexão caiu")};
    // The smallest limit wins: with falharEm at 500000 and a large buffer, 122 pieces of 4096
    // bytes are followed by one of 288, and the next call fails. Once n bytes are out, m is 0 with
    // no error, which marks the end.
    size_t m = std::min({k, size_t{4096}, n - *dados, falharEm - *dados});
    std::memset(buf, letra, m);
    *dados += m;
    // The pause makes the two threads of the next test overlap: 3000000 bytes take at least 733
    // reads, so 73 ms or more.
    std::this_thread::sleep_for(100us);
    return {m, {}};
  };
}

std::vector<std::string> temporarios(const fs::path& pasta) {
  std::vector<std::string> r;
  // The finished package does not match, because the prefix goes on with .novo.
  for (auto& e : fs::directory_iterator(pasta))
    if (e.path().filename().string().rfind("BrascaQuiral.ipa.novo", 0) == 0) r.push_back(e.path().string());
  return r;
}

TEST(GuardarIPA, DoisUploadsAoMesmoTempoDeixamUmPacoteInteiro) {
  teste::PastaTemp p;
  quiral::Estado estado(p.caminho().string(), "");
  std::string destino = (p / "BrascaQuiral.ipa").string();
  os::Erro ea, eb;
  std::thread a([&] {
    auto l = pacote('a', 3000000);
    ea = quiral::guardarIPA(p.caminho().string(), estado, l);
  });
  std::thread b([&] {
    auto l = pacote('b', 2000000);
    eb = quiral::guardarIPA(p.caminho().string(), estado, l);
  });
  a.join();
  b.join();
  ASSERT_FALSE(ea) << ea.mensagem();
  ASSERT_FALSE(eb) << eb.mensagem();
  std::string final = teste::lerArquivo(destino);
  // Either upload may finish last, but a mixture of letters or any other length fails the test.
  EXPECT_TRUE(final == std::string(3000000, 'a') || final == std::string(2000000, 'b'))
      << "tamanho " << final.size();
  EXPECT_TRUE(temporarios(p.caminho()).empty());
  EXPECT_TRUE(estado.tomarRefazer());
}

TEST(GuardarIPA, UploadQueFalhaDeixaOPacoteAnterior) {
  teste::PastaTemp p;
  quiral::Estado estado(p.caminho().string(), "");
  std::string destino = (p / "BrascaQuiral.ipa").string();
  teste::escreverArquivo(destino, "PK\x03\x04 anterior");
  auto l = pacote('c', 1000000, 500000);
  os::Erro e = quiral::guardarIPA(p.caminho().string(), estado, l);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.mensagem(), "conexão caiu");
  EXPECT_EQ(teste::lerArquivo(destino), "PK\x03\x04 anterior");
  EXPECT_TRUE(temporarios(p.caminho()).empty());
  // tomarRefazer reports a pending reinstall; a failed upload must not ask for one.
  EXPECT_FALSE(estado.tomarRefazer());
  // A folder that cannot be written: an error, nothing else.
  auto l2 = pacote('d', 10);
  EXPECT_TRUE(quiral::guardarIPA((p / "nao-existe").string(), estado, l2));
}

// ---- through the real program ----
// quiral installed as a real process with a cache folder of its own: Linux.
// On Windows tests/win32 runs quiral.exe itself.
#ifndef _WIN32

// A macro, so that the skip ends the test that calls it.
#define EXIGIR_PORTA()                                                                              \
  do {                                                                                              \
    if (!teste::redePrivada() && !teste::portaLivre(47821)) GTEST_SKIP() << "127.0.0.1:47821 ocupada"; \
  } while (0)

std::string formulario(const std::string& nome, const std::string& conteudo) {
  // The boundary is the letter f, which callers must repeat in the Content-Type; nome goes inside
  // the quotes unescaped.
  return "--f\r\nContent-Disposition: form-data; name=\"ipa\"; filename=\"" + nome + "\"\r\n\r\n" + conteudo +
         "\r\n--f--\r\n";
}

http::RespostaCliente postar(const std::string& caminho, const std::string& corpo, const std::string& tipo,
                             const std::string& host = "127.0.0.1:47821") {
  http::Cliente c(30s);
  http::Pedido p;
  p.metodo = "POST";
  p.url = std::string("http://127.0.0.1:47821") + caminho;
  p.corpo = corpo;
  p.comCorpo = true;
  p.cabecalhos.definir("Content-Type", tipo);
  // Host is set apart from the URL, so the connection stays on loopback whatever name the header
  // carries.
  p.cabecalhos.definir("Host", host);
  auto [r, e] = c.fazer(os::Contexto::fundo(), p);
  EXPECT_FALSE(e) << e.mensagem();
  return r;
}

// VmHWM is the highest resident memory so far, in KiB. substr(6) skips the label, stol skips the
// blanks and stops at the unit. A result of -1 means the line was not found.
long picoDeMemoriaKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("VmHWM:", 0) == 0) return std::stol(linha.substr(6));
  return -1;
}

TEST(PainelNoQuiral, UploadPelaRotaGuardaOPacote) {
  EXIGIR_PORTA();
  teste::QuiralInstalado q;
  q.ambiente["QUIRAL_SEM_JANELA"] = "1";
  q.iniciarEEsperar();
  std::string conteudo = "PK\x03\x04" + std::string(100000, 'x');
  auto r = postar("/api/ipa", formulario("BRASCAQUIRAL.IPA", conteudo), "multipart/form-data; boundary=f");
  EXPECT_EQ(r.status, 204) << r.corpo;
  EXPECT_EQ(teste::lerArquivo(q.dados() / "BrascaQuiral.ipa"), conteudo);
  EXPECT_NE(q.get("/estado").first.corpo.find("\"tem_ipa\":true"), std::string::npos);
  EXPECT_NE(teste::lerArquivo(q.dados() / "quiral.log").find("app do Quillo recebido pela tela"), std::string::npos);

  // The content starts like the accepted one, so the .zip name is what sets this upload apart.
  r = postar("/api/ipa", formulario("outro.zip", "PK\x03\x04zz"), "multipart/form-data; boundary=f");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(teste::lerArquivo(q.dados() / "BrascaQuiral.ipa"), conteudo);
  EXPECT_TRUE(temporarios(q.dados()).empty());
}

TEST(PainelNoQuiral, HostAlheioRecusadoEmTodaRota) {
  EXIGIR_PORTA();
  teste::QuiralInstalado q;
  q.ambiente["QUIRAL_SEM_JANELA"] = "1";
  q.iniciarEEsperar();
  for (std::string caminho : {"/", "/estado", "/tela", "/api/botao"}) {
    // Wrong name, wrong port, missing port, and two values that merely begin with an accepted
    // host: a prefix comparison would let the last two through.
    for (std::string host : {"exemplo.com:47821", "127.0.0.1:8080", "localhost", "127.0.0.1:47821.exemplo.com",
                             "localhost:47821x"}) {
      SCOPED_TRACE(caminho + " " + host);
      http::Cliente c(5s);
      http::Pedido p;
      p.url = "http://127.0.0.1:47821" + caminho;
      p.cabecalhos.definir("Host", host);
      auto [r, e] = c.fazer(os::Contexto::fundo(), p);
      ASSERT_FALSE(e);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.corpo, "host bloqueado\n");
    }
  }
  http::Cliente c(5s);
  http::Pedido p;
  p.url = "http://127.0.0.1:47821/estado";
  p.cabecalhos.definir("Host", "localhost:47821");
  EXPECT_EQ(c.fazer(os::Contexto::fundo(), p).first.status, 200);
  // Nothing on the stream's port: the relay answers 502.
  if (teste::portaLivre(9100)) {
    EXPECT_EQ(q.get("/tela?t=1").first.status, 502);
  }
}

TEST(PainelNoQuiral, UploadAcimaDe300MiBRecusadoComMemoriaLimitada) {
  EXIGIR_PORTA();
  teste::QuiralInstalado q;
  q.ambiente["QUIRAL_SEM_JANELA"] = "1";
  q.iniciarEEsperar();
  teste::escreverArquivo(q.dados() / "BrascaQuiral.ipa", "PK\x03\x04 anterior");
  long antes = picoDeMemoriaKiB(q.pid());
  // Chunked, so that only counting the bytes finds the excess.
  std::string r = teste::uploadCru(47821, painel::kLimiteIPA + (1 << 20), false);
  EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r.substr(0, 300);
  EXPECT_NE(r.find("pedido inválido: corpo acima de 300 MiB"), std::string::npos) << r.substr(0, 300);
  long depois = picoDeMemoriaKiB(q.pid());
  ASSERT_GT(antes, 0);
  // Holding the whole body in memory would raise the peak by about 300 MiB; 64 MiB leaves room for
  // buffers.
  EXPECT_LT(depois - antes, 64 * 1024) << "o pico de memória subiu " << (depois - antes) << " KiB";
  EXPECT_EQ(teste::lerArquivo(q.dados() / "BrascaQuiral.ipa"), "PK\x03\x04 anterior");
  EXPECT_TRUE(temporarios(q.dados()).empty());
}

#endif

}  // namespace
