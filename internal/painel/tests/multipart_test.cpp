/*
 * Tests a streaming multipart/form-data reader against fixed bodies that a fake source hands out
 * in pieces of a chosen size. A helper drives the reader as its callers must: ask for the next
 * part, then read that part's content until a read of zero bytes, and repeat until there is no
 * part left or an error comes. The tests compare what was collected, check that unread parts can
 * be skipped, and check that broken bodies end in an error.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "painel/multipart.hpp"

namespace {

// A source that hands out the text in pieces of at most passo bytes.
painel::Leitor fonte(const std::string& texto, size_t passo) {
  // The offset is held through a shared pointer so that copies of the lambda go on from one common
  // position. The text is captured by value, so the source does not depend on the caller's string.
  auto pos = std::make_shared<size_t>(0);
  return [texto, passo, pos](char* buf, size_t n) -> std::pair<size_t, os::Erro> {
    // Once the text is used up the third term is 0, and zero bytes without an error mean the end.
    // With 10 bytes of text, passo 4 and n 7, the calls give 4, 4, 2 and then 0.
    size_t k = std::min({n, passo, texto.size() - *pos});
    std::memcpy(buf, texto.data() + *pos, k);
    *pos += k;
    return {k, {}};
  };
}

// partes and conteudos run in parallel: the same index is the same part.
struct Lido {
  std::vector<painel::Parte> partes;
  std::vector<std::string> conteudos;
  os::Erro erro;
};

Lido lerTudo(const std::string& corpo, const std::string& fronteira, size_t passo, size_t leitura = 7) {
  painel::LeitorMultipart m(fonte(corpo, passo), fronteira);
  Lido l;
  for (;;) {
    painel::Parte p;
    auto [tem, e] = m.proxima(p);
    if (e) {
      l.erro = e;
      return l;
    }
    if (!tem) return l;
    std::string c;
    std::vector<char> buf(leitura);
    for (;;) {
      auto [n, el] = m.ler(buf.data(), buf.size());
      if (el) {
        l.erro = el;
        return l;
      }
      if (n == 0) break;
      c.append(buf.data(), n);
    }
    // Stored only after the content ended without an error, so a part cut off midway leaves no
    // entry in either list.
    l.partes.push_back(p);
    l.conteudos.push_back(c);
  }
}

TEST(Multipart, FronteiraDoTipo) {
  EXPECT_EQ(painel::fronteiraDe("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(painel::fronteiraDe("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(painel::fronteiraDe("multipart/form-data; charset=x; BOUNDARY=----WebKitFormBoundaryX1"),
            "----WebKitFormBoundaryX1");
  EXPECT_EQ(painel::fronteiraDe("multipart/form-data"), "");
  EXPECT_EQ(painel::fronteiraDe("multipart/form-data; boundary="), "");
  EXPECT_EQ(painel::fronteiraDe("multipart/mixed; boundary=abc"), "");
  EXPECT_EQ(painel::fronteiraDe("application/json"), "");
}

TEST(Multipart, QualquerCorteDaFonteDaOMesmoResultado) {
  std::string binario;
  // 37 is odd, so i * 37 % 256 takes each byte value once in every 256 steps; the content thus
  // holds zeros, CR, LF and dashes.
  for (int i = 0; i < 3000; ++i) binario += static_cast<char>(i * 37 % 256);
  binario += "\r\n--fronteir";  // almost a delimiter, inside the content
  const std::string corpo =
      "preâmbulo ignorado\r\n"
      "--fronteira\r\n"
      "Content-Disposition: form-data; name=\"campo\"\r\n\r\n"
      "valor\r\n"
      "--fronteira  \r\n"
      "content-disposition: form-data; name=\"ipa\"; filename=\"C:\\\\pasta\\\\Brasca \\\"Q\\\".IPA\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      binario +
      "\r\n--fronteira\r\n\r\n"
      "sem cabeçalhos\r\n"
      "--fronteira--\r\nepílogo";
  // A step of 1 cuts each delimiter and header at every possible place, while 100000 hands over
  // the whole body at once.
  for (size_t passo : {1, 2, 3, 5, 13, 64, 4096, 100000}) {
    for (size_t leitura : {1, 7, 65536}) {
      SCOPED_TRACE(std::to_string(passo) + "/" + std::to_string(leitura));
      Lido l = lerTudo(corpo, "fronteira", passo, leitura);
      ASSERT_FALSE(l.erro) << l.erro.mensagem();
      ASSERT_EQ(l.partes.size(), 3u);
      EXPECT_EQ(l.partes[0].nome, "campo");
      EXPECT_FALSE(l.partes[0].temArquivo);
      EXPECT_EQ(l.conteudos[0], "valor");
      EXPECT_EQ(l.partes[1].nome, "ipa");
      EXPECT_TRUE(l.partes[1].temArquivo);
      EXPECT_EQ(l.partes[1].arquivo, "C:\\pasta\\Brasca \"Q\".IPA");
      EXPECT_EQ(l.partes[1].tipo, "application/octet-stream");
      EXPECT_EQ(l.conteudos[1], binario);
      EXPECT_EQ(l.partes[2].nome, "");
      EXPECT_EQ(l.conteudos[2], "sem cabeçalhos");
    }
  }
}

TEST(Multipart, PartesPuladasSemLer) {
  std::string corpo = "--f\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(200000, 'a') +
                      "\r\n--f\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.ipa\"\r\n\r\nBB\r\n--f--";
  painel::LeitorMultipart m(fonte(corpo, 1000), "f");
  painel::Parte p;
  ASSERT_TRUE(m.proxima(p).first);
  EXPECT_EQ(p.nome, "a");
  // The 200000 bytes of the first part were not read, so this call has to discard them itself
  // before it reaches the second part.
  ASSERT_TRUE(m.proxima(p).first);
  EXPECT_EQ(p.nome, "b");
  char buf[10];
  auto [n, e] = m.ler(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "BB");
  auto [fim, e2] = m.proxima(p);
  EXPECT_FALSE(fim);
  EXPECT_FALSE(e2);
}

TEST(Multipart, Malformados) {
  struct Caso {
    std::string porque, corpo;
  } casos[] = {
      {"sem fronteira", "nada aqui"},
      {"cortado no conteúdo", "--f\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc"},
      {"cortado nos cabeçalhos", "--f\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"cortado na fronteira", "--f\r\n\r\nabc\r\n--"},
      {"lixo depois da fronteira", "--f\r\n\r\nabc\r\n--fX\r\n"},
      {"cabeçalhos sem fim", "--f\r\n" + std::string(100000, 'h')},
      {"vazio", ""},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.porque);
    // Each body must give an error even where some content was already read, so that a cut upload
    // cannot pass for a shorter one.
    Lido l = lerTudo(c.corpo, "f", 100);
    EXPECT_TRUE(l.erro);
  }
  // A source failure comes through as it is.
  os::Erro quebrou = os::Erro::novo("conexão caiu");
  painel::LeitorMultipart m([&](char*, size_t) { return std::pair<size_t, os::Erro>{0, quebrou}; }, "f");
  painel::Parte p;
  EXPECT_EQ(m.proxima(p).second, quebrou);
}

}  // namespace
