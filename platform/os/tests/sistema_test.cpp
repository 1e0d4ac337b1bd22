#include <gtest/gtest.h>

#include "os/sistema.hpp"
#include "pasta_temp.hpp"
#include "rede_privada.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

TEST(Sistema, EscutaExclusivaRecusaSegundoBind) {
  auto [fd, e] = os::escutarTCP("127.0.0.1", 0);
  ASSERT_FALSE(e) << e.mensagem();
  os::fecharDescritor(fd);
  if (!teste::portaLivre(47999)) GTEST_SKIP() << "porta 47999 ocupada";
  auto [a, ea] = os::escutarTCP("127.0.0.1", 47999);
  ASSERT_FALSE(ea) << ea.mensagem();
  auto [b, eb] = os::escutarTCP("127.0.0.1", 47999);
  EXPECT_EQ(b, -1);
  EXPECT_TRUE(os::eh(eb, os::ErrEnderecoEmUso)) << eb.mensagem();
  os::fecharDescritor(a);
}

// A program killed while a browser had the page open closed its side of
// those connections first, which leaves them waiting out TIME_WAIT on its
// port for a minute: starting it again must still get the port, or it takes
// the leftovers for a running instance.
TEST(Sistema, EscutaDeNovoDepoisDeConexoesFechadasPeloServidor) {
  auto [fd, e] = os::escutarTCP("127.0.0.1", 0);
  ASSERT_FALSE(e) << e.mensagem();
  int porta = os::portaLocal(fd);
  ASSERT_GT(porta, 0);
  for (int i = 0; i < 3; ++i) {
    int cliente = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(cliente, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(cliente, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int aceito = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(aceito, 0);
    ::close(aceito);  // the server's side first, as when it dies
    char c;
    EXPECT_EQ(::read(cliente, &c, 1), 0);
    ::close(cliente);
  }
  os::fecharDescritor(fd);

  auto [de_novo, e2] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
  ASSERT_FALSE(e2) << e2.mensagem();
  // Still the only listener.
  auto [outro, e3] = os::escutarTCP("127.0.0.1", static_cast<uint16_t>(porta));
  EXPECT_EQ(outro, -1);
  EXPECT_TRUE(os::eh(e3, os::ErrEnderecoEmUso)) << e3.mensagem();
  os::fecharDescritor(de_novo);
}

TEST(Sistema, EnderecoInvalidoNaoEEmUso) {
  auto [fd, e] = os::escutarTCP("127.0.0.300", 47998);
  EXPECT_EQ(fd, -1);
  ASSERT_TRUE(e);
  EXPECT_FALSE(os::eh(e, os::ErrEnderecoEmUso));
  // An address this machine does not have.
  auto [fd2, e2] = os::escutarTCP("192.0.2.1", 47998);
  EXPECT_EQ(fd2, -1);
  EXPECT_FALSE(os::eh(e2, os::ErrEnderecoEmUso));
}

TEST(Sistema, PastaCache) {
  setenv("XDG_CACHE_HOME", "/tmp/cache-x", 1);
  EXPECT_EQ(os::pastaCacheUsuario().first, "/tmp/cache-x");
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", "/home/fulano", 1);
  EXPECT_EQ(os::pastaCacheUsuario().first, "/home/fulano/.cache");
  EXPECT_FALSE(os::pastaDoExecutavel().first.empty());
}

TEST(Sistema, EscreverTudoEmArquivo) {
  teste::PastaTemp pasta;
  auto caminho = pasta / "saida.txt";
  teste::escreverArquivo(caminho, "");
  FILE* f = std::fopen(caminho.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::string grande(300000, 'x');
  EXPECT_FALSE(os::escreverTudo(fileno(f), "início\n"));
  EXPECT_FALSE(os::escreverTudo(fileno(f), grande));
  std::fclose(f);
  EXPECT_EQ(teste::lerArquivo(caminho), "início\n" + grande);
  EXPECT_TRUE(os::escreverTudo(-1, "x"));
  EXPECT_GT(os::idProcesso(), 0);
}
