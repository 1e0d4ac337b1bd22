// Named message pipes: bounds kept, a short read refused, the other end's
// close seen, names refused; between two processes (this program starts
// itself as the child, the Peer case). On Linux over the private socket
// folder (and its refusals), under Wine over the system's pipes.
#include "os/pipe_nomeado.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/processo.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Windows pipe names are one namespace for every program of the prefix.
std::string nomeUnico(const std::string& rotulo) {
  static int n = 0;
  return "ostrel-test-" + rotulo + "-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++n);
}

// The child: opens the pipe it is told, sends back each message with "re:"
// before it until "end", then closes.
TEST(Peer, EchoesUntilEnd) {
  std::string nome = os::variavel("PIPE_PEER_NAME");
  if (nome.empty()) GTEST_SKIP() << "only as the other process";
  int e = 0;
  os::PipeNomeado* p = os::abrirPipe(nome, &e);
  ASSERT_NE(p, nullptr) << e;
  std::vector<char> buf(1024);
  for (;;) {
    ASSERT_EQ(os::esperarMensagem(p, 60000, &e), 1) << e;
    long n = os::lerMensagem(p, buf.data(), buf.size(), &e);
    ASSERT_GT(n, 0) << e;
    std::string m(buf.data(), static_cast<std::size_t>(n));
    if (m == "end") break;
    std::string r = "re:" + m;
    ASSERT_EQ(os::escreverMensagem(p, r.data(), r.size(), &e), long(r.size())) << e;
  }
  os::fecharPipe(p);
}

struct Pipes : testing::Test {
  teste::PastaTemp tmp;
  std::string pasta;
  void SetUp() override {
#ifndef _WIN32
    pasta = (tmp / "pipes").string();
    ::setenv("OS_PIPE_DIR", pasta.c_str(), 1);
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    ::unsetenv("OS_PIPE_DIR");
#endif
  }
};

TEST_F(Pipes, EachWriteIsOneMessage) {
  int e = 0;
  const std::string nome = nomeUnico("messages");
  os::PipeNomeado* escuta = os::criarPipe("\\\\.\\pipe\\" + nome, &e);
  ASSERT_NE(escuta, nullptr) << e;
#ifndef _WIN32
  EXPECT_TRUE(fs::is_socket(fs::path(pasta) / nome));
  EXPECT_EQ(fs::status(pasta).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  os::PipeNomeado* filho = os::abrirPipe(nome, &e);
  ASSERT_NE(filho, nullptr) << e;
  os::PipeNomeado* pai = os::aceitarPipe(escuta, &e);
  ASSERT_NE(pai, nullptr) << e;

  EXPECT_EQ(os::esperarMensagem(filho, 50, &e), 0) << "nothing was written yet";
  EXPECT_EQ(os::escreverMensagem(pai, "abcd", 4, &e), 4);
  EXPECT_EQ(os::escreverMensagem(pai, "efghij", 6, &e), 6);
  EXPECT_EQ(os::escreverMensagem(pai, "kl", 2, &e), 2);
  EXPECT_EQ(os::esperarMensagem(filho, 10000, &e), 1);
  char buf[16];
  EXPECT_EQ(os::lerMensagem(filho, buf, 4, &e), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // A message longer than the read fails it (and is gone).
  EXPECT_EQ(os::lerMensagem(filho, buf, 4, &e), -1);
  EXPECT_EQ(e, EMSGSIZE);
  EXPECT_EQ(os::lerMensagem(filho, buf, sizeof buf, &e), 2);
  EXPECT_EQ(std::string(buf, 2), "kl");

  // The largest message passes whole, written before the reader reads.
  std::vector<char> grande(os::kMaiorMensagemPipe, 'x'), lido(os::kMaiorMensagemPipe);
  grande.back() = 'y';
  EXPECT_EQ(os::escreverMensagem(filho, grande.data(), grande.size(), &e), long(grande.size())) << e;
  EXPECT_EQ(os::lerMensagem(pai, lido.data(), lido.size(), &e), long(lido.size())) << e;
  EXPECT_EQ(lido, grande);

  // What was written before the close is still read, then the close.
  EXPECT_EQ(os::escreverMensagem(pai, "last", 4, &e), 4);
  os::fecharPipe(pai);
  EXPECT_EQ(os::esperarMensagem(filho, 10000, &e), 1);
  EXPECT_EQ(os::lerMensagem(filho, buf, sizeof buf, &e), 4);
  EXPECT_EQ(os::esperarMensagem(filho, 10000, &e), 1) << "a close can be read";
  EXPECT_EQ(os::lerMensagem(filho, buf, sizeof buf, &e), 0);
  os::fecharPipe(filho);
  os::fecharPipe(escuta);
}

TEST_F(Pipes, AnotherProcessIsServedAndItsCloseIsSeen) {
  int e = 0;
  const std::string nome = nomeUnico("peer");
  os::PipeNomeado* escuta = os::criarPipe(nome, &e);
  ASSERT_NE(escuta, nullptr) << e;

  auto [pasta, ep] = os::pastaDoExecutavel();
  ASSERT_FALSE(ep) << ep.mensagem();
  os::Comando c;
#ifdef _WIN32
  c.programa = os::juntar(pasta, "os_pipe_test.exe");
#else
  c.programa = os::juntar(pasta, "os_pipe_test");
#endif
  c.args = {"--gtest_filter=Peer.*"};
  c.ambienteExtra = {{"PIPE_PEER_NAME", nome}};
  c.saida = os::Saida::herdar();
  auto [outro, ei] = os::Processo::iniciar(c);
  ASSERT_FALSE(ei) << ei.mensagem();

  os::PipeNomeado* pai = os::aceitarPipe(escuta, &e);
  ASSERT_NE(pai, nullptr) << e;
  char buf[64];
  for (const std::string& m : std::vector<std::string>{"one", "two two", std::string(40, 'z')}) {
    ASSERT_EQ(os::escreverMensagem(pai, m.data(), m.size(), &e), long(m.size())) << e;
    ASSERT_EQ(os::esperarMensagem(pai, 60000, &e), 1) << e;
    long n = os::lerMensagem(pai, buf, sizeof buf, &e);
    ASSERT_GT(n, 0) << e;
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "re:" + m);
  }
  ASSERT_EQ(os::escreverMensagem(pai, "end", 3, &e), 3);
  ASSERT_EQ(os::esperarMensagem(pai, 60000, &e), 1) << e;
  EXPECT_EQ(os::lerMensagem(pai, buf, sizeof buf, &e), 0) << "the child closed its end";
  EXPECT_FALSE(outro->esperar(os::Contexto::fundo())) << "the child's checks failed";
  os::fecharPipe(pai);
  os::fecharPipe(escuta);
}

TEST_F(Pipes, NamesStayBelowThePipeRoot) {
  for (const char* nome : {"", ".", "..", "a/b", "../x", "a\\b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\a\\b", "/tmp/x"}) {
    int e = 0;
    EXPECT_EQ(os::criarPipe(nome, &e), nullptr) << nome;
    EXPECT_EQ(e, EINVAL) << nome;
    e = 0;
    EXPECT_EQ(os::abrirPipe(nome, &e), nullptr) << nome;
    EXPECT_EQ(e, EINVAL) << nome;
  }
  int e = 0;
  EXPECT_EQ(os::criarPipe(std::string(81, 'n'), &e), nullptr);
  EXPECT_EQ(e, EINVAL);
}

TEST_F(Pipes, AMissingPipeIsNotOpened) {
  int e = 0;
  EXPECT_EQ(os::abrirPipe(nomeUnico("nobody"), &e), nullptr);
  EXPECT_EQ(e, ENOENT);
}

#ifdef _WIN32
// A pipe name that is being served is never joined by a second server.
// Wine lets a second first instance in (it does not keep that flag), so
// there the case has nothing to check.
TEST_F(Pipes, AServedNameIsNotTakenOver) {
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine does not refuse a second first instance";
  int e = 0;
  const std::string nome = nomeUnico("served");
  os::PipeNomeado* primeiro = os::criarPipe(nome, &e);
  ASSERT_NE(primeiro, nullptr) << e;
  EXPECT_EQ(os::criarPipe(nome, &e), nullptr);
  EXPECT_EQ(e, EACCES);
  os::fecharPipe(primeiro);
  // Once the first has gone, the name is free again.
  os::PipeNomeado* segundo = os::criarPipe(nome, &e);
  EXPECT_NE(segundo, nullptr) << e;
  os::fecharPipe(segundo);
}
#else
TEST_F(Pipes, AFolderOthersCanEnterIsRefused) {
  fs::create_directories(pasta);
  ::chmod(pasta.c_str(), 0755);
  int e = 0;
  EXPECT_EQ(os::criarPipe("p", &e), nullptr);
  EXPECT_EQ(e, EACCES);
  EXPECT_EQ(os::abrirPipe("p", &e), nullptr);
  EXPECT_EQ(e, EACCES);
}
#endif

}  // namespace
