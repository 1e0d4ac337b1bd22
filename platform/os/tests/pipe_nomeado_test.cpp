// Named message pipes: bounds kept, a short read refused, the other end's
// close seen, names and folders refused.
#include "os/pipe_nomeado.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "pasta_temp.hpp"

namespace {

namespace fs = std::filesystem;

struct Pipes : testing::Test {
  teste::PastaTemp tmp;
  std::string pasta;
  void SetUp() override {
    pasta = (tmp / "pipes").string();
    ::setenv("OS_PIPE_DIR", pasta.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("OS_PIPE_DIR"); }
};

TEST_F(Pipes, EachWriteIsOneMessage) {
  int e = 0;
  os::PipeNomeado* escuta = os::criarPipe("\\\\.\\pipe\\helper.1", &e);
  ASSERT_NE(escuta, nullptr) << e;
  EXPECT_TRUE(fs::is_socket(fs::path(pasta) / "helper.1"));
  EXPECT_EQ(fs::status(pasta).permissions() & fs::perms::all, fs::perms::owner_all);
  os::PipeNomeado* filho = os::abrirPipe("helper.1", &e);
  ASSERT_NE(filho, nullptr) << e;
  os::PipeNomeado* pai = os::aceitarPipe(escuta, &e);
  ASSERT_NE(pai, nullptr) << e;

  EXPECT_EQ(os::escreverMensagem(pai, "abcd", 4, &e), 4);
  EXPECT_EQ(os::escreverMensagem(pai, "efghij", 6, &e), 6);
  char buf[16];
  EXPECT_EQ(os::lerMensagem(filho, buf, 4, &e), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // A message longer than the read fails it (and is gone).
  EXPECT_EQ(os::lerMensagem(filho, buf, 4, &e), -1);
  EXPECT_EQ(e, EMSGSIZE);

  // The largest message passes whole.
  std::vector<char> grande(os::kMaiorMensagemPipe, 'x'), lido(os::kMaiorMensagemPipe);
  EXPECT_EQ(os::escreverMensagem(filho, grande.data(), grande.size(), &e), long(grande.size())) << e;
  EXPECT_EQ(os::lerMensagem(pai, lido.data(), lido.size(), &e), long(lido.size())) << e;
  EXPECT_EQ(lido, grande);

  os::fecharPipe(pai);
  EXPECT_EQ(os::lerMensagem(filho, buf, sizeof buf, &e), 0);
  os::fecharPipe(filho);
  os::fecharPipe(escuta);
}

TEST_F(Pipes, NamesStayInTheFolder) {
  for (const char* nome : {"", ".", "..", "a/b", "../x", "a\\b", "\\\\.\\pipe\\..", "/tmp/x"}) {
    int e = 0;
    EXPECT_EQ(os::criarPipe(nome, &e), nullptr) << nome;
    EXPECT_EQ(e, EINVAL) << nome;
    EXPECT_EQ(os::abrirPipe(nome, &e), nullptr) << nome;
  }
}

TEST_F(Pipes, AMissingPipeIsNotOpened) {
  int e = 0;
  EXPECT_EQ(os::abrirPipe("nobody", &e), nullptr);
  EXPECT_EQ(e, ENOENT);
}

TEST_F(Pipes, AFolderOthersCanEnterIsRefused) {
  fs::create_directories(pasta);
  ::chmod(pasta.c_str(), 0755);
  int e = 0;
  EXPECT_EQ(os::criarPipe("p", &e), nullptr);
  EXPECT_EQ(e, EACCES);
  EXPECT_EQ(os::abrirPipe("p", &e), nullptr);
  EXPECT_EQ(e, EACCES);
}

}  // namespace
