// Aparelho's operations over a scripted executor: which runs they make and
// how their outcomes combine. The simulator tests run them against the tool.
#include <gtest/gtest.h>

#include <map>

#include "vimbo/vimbo.hpp"

namespace {

using Args = std::vector<std::string>;

// One scripted answer: what the run prints and how it ends. Both can be set at once, as a failing
// tool may still have printed something.
struct Resultado {
  std::string saida;
  os::Erro erro;
};

class ExecutorRoteiro : public vimbo::Executor {
 public:
  // The key is the complete argument list, so a changed order or a missing "--udid=U1" already
  // misses the answer.
  std::map<Args, Resultado> respostas;
  // Mutable because Rodar is const in the interface, yet the calls have to be recorded.
  mutable std::vector<Args> chamadas;

  std::pair<std::string, os::Erro> Rodar(const os::Contexto&, const Args& args) const override {
    chamadas.push_back(args);
    auto it = respostas.find(args);
    // An unscripted run fails instead of passing silently, and it has already been counted in
    // chamadas.
    if (it == respostas.end()) return {"", os::Erro::novo("inesperado")};
    return {it->second.saida, it->second.erro};
  }
};

// The Aparelho keeps a pointer to ex, so the executor must outlive it.
vimbo::Aparelho aparelho(const ExecutorRoteiro& ex) { return {&ex, "U1", "/d/imagens", "br.runner"}; }

const os::Erro Falha = os::Erro::novo("avelo x: código de saída 1: não");

TEST(Aparelho, ConsultasComOIdNoFim) {
  ExecutorRoteiro ex;
  ex.respostas[{"devmode", "get", "--udid=U1"}] = {"{\"DeveloperModeEnabled\": true}\n", {}};
  ex.respostas[{"image", "list", "--udid=U1"}] = {"[{\"image signature\":\"a\"}]", {}};
  ex.respostas[{"apps", "--list", "--udid=U1"}] = {"com.a 1\nbr.runner 2 R\n", {}};
  ex.respostas[{"install", "--path=/p/x.ipa", "--udid=U1"}] = {"ok", {}};
  auto ap = aparelho(ex);
  auto ctx = os::Contexto::fundo();
  EXPECT_EQ(ap.DevModeLigado(ctx).first, true);
  EXPECT_EQ(ap.ImagemMontada(ctx).first, true);
  EXPECT_EQ(ap.AppInstalado(ctx).first, true);
  // An os::Erro converts to true when it holds an error, so false here means the installation went
  // through.
  EXPECT_FALSE(ap.InstalarApp(ctx, "/p/x.ipa"));
  // Four operations, four runs: none of them repeats a query or adds one.
  EXPECT_EQ(ex.chamadas.size(), 4u);
}

TEST(Aparelho, ErroDaConsultaVemAoLadoDoResultado) {
  ExecutorRoteiro ex;
  // The output is still read when the run failed.
  ex.respostas[{"devmode", "get", "--udid=U1"}] = {"{\"DeveloperModeEnabled\":true}", Falha};
  // "br.runnerx" only begins with the runner's id, so the parser must answer false while the error
  // still comes through.
  ex.respostas[{"apps", "--list", "--udid=U1"}] = {"br.runnerx 1\n", Falha};
  ex.respostas[{"install", "--path=p", "--udid=U1"}] = {"", Falha};
  auto ap = aparelho(ex);
  auto ctx = os::Contexto::fundo();
  auto [ligado, e1] = ap.DevModeLigado(ctx);
  EXPECT_TRUE(ligado);
  EXPECT_TRUE(os::eh(e1, Falha));
  auto [instalado, e2] = ap.AppInstalado(ctx);
  EXPECT_FALSE(instalado);
  EXPECT_TRUE(os::eh(e2, Falha));
  EXPECT_TRUE(os::eh(ap.InstalarApp(ctx, "p"), Falha));
}

TEST(Aparelho, RevelarDevMode) {
  // The call count shows whether the fallback ran: 1 when "enable" succeeds, 2 otherwise. In the
  // last row the two errors differ, which shows that the one from "reveal" is returned.
  struct Caso {
    const char* nome;
    os::Erro enable, reveal;
    size_t chamadas;
    os::Erro esperado;
  } casos[] = {
      {"enable funciona", {}, {}, 1, {}},
      {"enable falha, reveal funciona", Falha, {}, 2, {}},
      {"os dois falham", os::Erro::novo("enable"), Falha, 2, Falha},
  };
  for (const auto& c : casos) {
    ExecutorRoteiro ex;
    ex.respostas[{"devmode", "enable", "--enable-post-restart", "--udid=U1"}] = {"", c.enable};
    ex.respostas[{"devmode", "reveal", "--udid=U1"}] = {"", c.reveal};
    os::Erro e = aparelho(ex).RevelarDevMode(os::Contexto::fundo());
    EXPECT_TRUE(e == c.esperado) << c.nome << ": " << e.mensagem();
    EXPECT_EQ(ex.chamadas.size(), c.chamadas) << c.nome;
  }
}

TEST(Aparelho, MontarImagem) {
  Args montar = {"image", "auto", "--basedir=/d/imagens", "--udid=U1"};
  Args listar = {"image", "list", "--udid=U1"};
  const os::Erro erroLista = os::Erro::novo("lista falhou");
  // A failed mount stops after one run, and the others go on to ask the list. The last row exits
  // without error but lists no image, so the message carries "imagem pronta", the last non-blank
  // line of the mount output.
  struct Caso {
    const char* nome;
    Resultado auto_;
    Resultado lista;
    size_t chamadas;
    std::string erro;  // empty = no error
  } casos[] = {
      {"montou", {"ok\n", {}}, {"image signature: x", {}}, 2, ""},
      {"montagem falhou", {"", Falha}, {"", {}}, 1, Falha.mensagem()},
      {"lista falhou depois", {"ok", {}}, {"", erroLista}, 2, "lista falhou"},
      {"saiu 0 mas não montou", {"baixando\nimagem pronta\n\n", {}}, {"[]", {}}, 2,
       "imagem de desenvolvedor não montou: imagem pronta"},
  };
  for (const auto& c : casos) {
    ExecutorRoteiro ex;
    ex.respostas[montar] = c.auto_;
    ex.respostas[listar] = c.lista;
    os::Erro e = aparelho(ex).MontarImagem(os::Contexto::fundo());
    EXPECT_EQ(e ? e.mensagem() : "", c.erro) << c.nome;
    EXPECT_EQ(ex.chamadas.size(), c.chamadas) << c.nome;
    // Beyond equal text, a failed mount must hand back the same error, with nothing wrapped around
    // it.
    if (c.auto_.erro) {
      EXPECT_TRUE(e == c.auto_.erro) << c.nome;
    }
  }
}

TEST(Aparelho, Listar) {
  ExecutorRoteiro ex;
  // "list" asks about no single handset, so its key has no "--udid=".
  ex.respostas[{"list"}] = {"log\n{\"deviceList\":[\"A\"]}\n", {}};
  auto [ids, erro] = vimbo::Listar(os::Contexto::fundo(), ex);
  EXPECT_FALSE(erro);
  EXPECT_EQ(ids, (std::vector<std::string>{"A"}));
  // Same valid output, now with a failure: the ids must be dropped, unlike in the Aparelho
  // queries, which still read the text.
  ex.respostas[{"list"}] = {"{\"deviceList\":[\"A\"]}", Falha};
  auto [ids2, erro2] = vimbo::Listar(os::Contexto::fundo(), ex);
  EXPECT_TRUE(ids2.empty());
  EXPECT_TRUE(erro2 == Falha);
}

}  // namespace
