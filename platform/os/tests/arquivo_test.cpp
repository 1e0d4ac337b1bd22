/*
 * Tests os::ArquivoNovo, which fills a temporary file through escrever and moves it into place
 * with colocarEm. Each case ends by counting the files left in its folder, so a forgotten
 * temporary shows up. An Erro is true when it holds a failure, so EXPECT_TRUE around a call
 * expects that call to fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "os/arquivo.hpp"
#include "pasta_temp.hpp"

namespace fs = std::filesystem;

static size_t quantos(const fs::path& pasta) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(pasta)) ++n;
  return n;
}

TEST(ArquivoNovo, DoisEscritoresNaoSeMisturamEOUltimoFica) {
  teste::PastaTemp p;
  auto destino = (p / "pacote").string();
  teste::escreverArquivo(destino, "antigo");
  auto [a, ea] = os::ArquivoNovo::criar(p.caminho().string(), "pacote.novo.", 0644);
  auto [b, eb] = os::ArquivoNovo::criar(p.caminho().string(), "pacote.novo.", 0644);
  ASSERT_FALSE(ea) << ea.mensagem();
  ASSERT_FALSE(eb) << eb.mensagem();
  EXPECT_NE(a->caminho(), b->caminho());
  // The writes alternate, so a temporary shared by both writers would mix the letters.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(a->escrever("a"));
    ASSERT_FALSE(b->escrever("b"));
  }
  EXPECT_EQ(teste::lerArquivo(destino), "antigo");
  ASSERT_FALSE(a->colocarEm(destino));
  EXPECT_EQ(teste::lerArquivo(destino), std::string(100, 'a'));
  ASSERT_FALSE(b->colocarEm(destino));
  EXPECT_EQ(teste::lerArquivo(destino), std::string(100, 'b'));
  a.reset();
  b.reset();
  EXPECT_EQ(quantos(p.caminho()), 1u);  // only the destination is left
}

TEST(ArquivoNovo, DescartadoOuAbandonadoNaoDeixaRastro) {
  teste::PastaTemp p;
  {
    auto [a, e] = os::ArquivoNovo::criar(p.caminho().string(), "x.", 0644);
    ASSERT_FALSE(e);
    ASSERT_FALSE(a->escrever("meio"));
    // Leaving the scope destroys a without placing or discarding it; the count at the end proves
    // its file went too.
    EXPECT_TRUE(fs::exists(a->caminho()));
  }
  auto [b, e] = os::ArquivoNovo::criar(p.caminho().string(), "x.", 0644);
  ASSERT_FALSE(e);
  b->descartar();
  EXPECT_TRUE(b->escrever("depois"));  // closed
  EXPECT_EQ(quantos(p.caminho()), 0u);
}

TEST(ArquivoNovo, RenomeFalhoRemoveOTemporario) {
  teste::PastaTemp p;
  auto [a, e] = os::ArquivoNovo::criar(p.caminho().string(), "x.", 0644);
  ASSERT_FALSE(e);
  ASSERT_FALSE(a->escrever("dados"));
  // The target's folder is missing, so the move fails. The count is taken while a is still alive,
  // so the failed move itself must have removed the temporary.
  EXPECT_TRUE(a->colocarEm((p / "nao-existe" / "alvo").string()));
  EXPECT_EQ(quantos(p.caminho()), 0u);
  auto [c, ec] = os::ArquivoNovo::criar((p / "nao-existe").string(), "x.", 0644);
  EXPECT_TRUE(ec);
  EXPECT_EQ(c, nullptr);
}
