/*
 * Checks which device is chosen from a list, how far the preparation steps run before they stop,
 * and how session keys are built and held steady. The preparation tests hand Preparar a scripted
 * fake handset, then compare the returned phase and error and, where order matters, the log of
 * calls the fake kept. The key tests need no handset: they pass in tunnel lists or a run of
 * readings and compare the resulting text.
 */
#include <gtest/gtest.h>

#include "orquestrador/orquestrador.hpp"

using namespace orquestrador;

namespace {

// Handset operations that answer from a script and record what was asked.
struct PassosFalsos : Passos {
  bool devmode = true;
  os::Erro erroDevmode;
  bool montada = true;
  os::Erro erroMontar;
  bool instalado = true;
  os::Erro erroInstalar;
  // Mutable because the overrides are const and still have to log their calls in the order
  // received.
  mutable std::vector<std::string> chamados;

  std::pair<bool, os::Erro> DevModeLigado(const os::Contexto&) const override {
    chamados.push_back("DevModeLigado");
    return {devmode, erroDevmode};
  }
  os::Erro RevelarDevMode(const os::Contexto&) const override {
    chamados.push_back("RevelarDevMode");
    // Fails on every call: the switched-off case below still expects ErrDevModeDesligado, so this
    // error must not replace the one Preparar reports.
    return os::Erro::novo("ignorado");
  }
  std::pair<bool, os::Erro> ImagemMontada(const os::Contexto&) const override {
    chamados.push_back("ImagemMontada");
    return {montada, {}};
  }
  os::Erro MontarImagem(const os::Contexto&) const override {
    chamados.push_back("MontarImagem");
    return erroMontar;
  }
  std::pair<bool, os::Erro> AppInstalado(const os::Contexto&) const override {
    chamados.push_back("AppInstalado");
    return {instalado, {}};
  }
  os::Erro InstalarApp(const os::Contexto&, const std::string& p) const override {
    chamados.push_back("InstalarApp " + p);
    return erroInstalar;
  }
};

using V = std::vector<std::string>;

}  // namespace

// A wanted device that is absent or empty falls back to the first of the list; an empty list gives
// an empty name even when one was wanted.
TEST(EscolherAparelho, Tabela) {
  EXPECT_EQ(EscolherAparelho({"A", "B"}, "B"), "B");
  EXPECT_EQ(EscolherAparelho({"A", "B"}, "C"), "A");
  EXPECT_EQ(EscolherAparelho({"A", "B"}, ""), "A");
  EXPECT_EQ(EscolherAparelho({}, "A"), "");
}

TEST(Preparar, CadaPassoParaNaFaseCerta) {
  const os::Contexto ctx;
  {
    PassosFalsos p;
    p.devmode = false;
    auto [f, e] = Preparar(ctx, p, "/x.ipa");
    EXPECT_EQ(f, "devmode");
    EXPECT_TRUE(os::eh(e, ErrDevModeDesligado));
    EXPECT_EQ(p.chamados, (V{"DevModeLigado", "RevelarDevMode"}));
  }
  {
    PassosFalsos p;
    p.erroDevmode = os::Erro::novo("avelo devmode: falhou");
    auto [f, e] = Preparar(ctx, p, "");
    EXPECT_EQ(f, "conexao");
    EXPECT_EQ(e.mensagem(), "avelo devmode: falhou");
  }
  {
    PassosFalsos p;
    p.montada = false;
    p.erroMontar = os::Erro::novo("sem rede");
    auto [f, e] = Preparar(ctx, p, "");
    EXPECT_EQ(f, "imagem");
    EXPECT_EQ(e.mensagem(), "sem rede");
  }
  {
    PassosFalsos p;
    p.instalado = false;
    auto [f, e] = Preparar(ctx, p, "");
    EXPECT_EQ(f, "sem_app");
    EXPECT_TRUE(os::eh(e, ErrAppAusente));
    EXPECT_EQ(p.chamados, (V{"DevModeLigado", "ImagemMontada", "AppInstalado"}));
  }
  {
    // Kept in a variable so that the last check can look for this very error beneath the prefix
    // added to its message.
    const os::Erro causa = os::Erro::novo("zip ruim");
    PassosFalsos p;
    p.instalado = false;
    p.erroInstalar = causa;
    auto [f, e] = Preparar(ctx, p, "/x.ipa");
    EXPECT_EQ(f, "sem_app");
    EXPECT_EQ(e.mensagem(), "instalar o app: zip ruim");
    EXPECT_TRUE(os::eh(e, causa));
  }
  {
    PassosFalsos p;
    p.instalado = false;
    p.montada = false;
    auto [f, e] = Preparar(ctx, p, "/x.ipa");
    EXPECT_EQ(f, "pronto");
    EXPECT_FALSE(e);
    // No further query after a successful installation.
    EXPECT_EQ(p.chamados, (V{"DevModeLigado", "ImagemMontada", "MontarImagem", "AppInstalado", "InstalarApp /x.ipa"}));
  }
}

TEST(Preparar, PacoteNovoEInstaladoMesmoComOAppPresente) {
  const os::Contexto ctx;
  PassosFalsos p;
  EXPECT_EQ(Preparar(ctx, p, "/novo.ipa").first, "pronto");
  EXPECT_EQ(p.chamados.back(), "AppInstalado");
  p.chamados.clear();
  // The last argument asks for the installation although the fake reports the app as present; the
  // call above, without it, ends at the AppInstalado query.
  EXPECT_EQ(Preparar(ctx, p, "/novo.ipa", true).first, "pronto");
  EXPECT_EQ(p.chamados.back(), "InstalarApp /novo.ipa");
}

TEST(ChaveSessao, ComESemTunel) {
  // The wanted device stands second here, so the key must come from a match on the name and not
  // from the first entry.
  std::vector<vimbo::Tunel> t = {{"B", "fd00::2", 1, 2}, {"A", "fd00::1", 58783, 60105}};
  EXPECT_EQ(ChaveSessao("A", t), "A|fd00::1|58783|60105");
  EXPECT_EQ(ChaveSessao("C", t), "C|usb");
  EXPECT_EQ(ChaveSessao("A", {}), "A|usb");
}

TEST(ChaveEstavel, SoTrocaDepoisDeDuasLeiturasSeguidas) {
  struct Passo {
    const char* chave;
    bool lido;
    const char* esperado;
  };
  // In the first run the K1 between two K2 readings breaks the streak, so K2 wins only at the
  // fifth step. In the second an unread K2 neither confirms nor breaks it. In the third no key was
  // truly read yet, so K2 replaces K1 at once.
  const std::vector<std::vector<Passo>> sequencias = {
      {{"K1", true, "K1"}, {"K2", true, "K1"}, {"K1", true, "K1"}, {"K2", true, "K1"}, {"K2", true, "K2"}},
      {{"K1", true, "K1"}, {"K2", true, "K1"}, {"K2", false, "K1"}, {"K2", true, "K2"}},
      {{"K1", false, "K1"}, {"K2", false, "K2"}, {"K2", true, "K2"}},
  };
  for (auto& seq : sequencias) {
    ChaveEstavel c;
    for (auto& p : seq) EXPECT_EQ(c.Observar(p.chave, p.lido), p.esperado) << p.chave;
  }
  ChaveEstavel c;
  c.Observar("K1", true);
  c.Zerar();
  EXPECT_EQ(c.Observar("K3", true), "K3");
}
