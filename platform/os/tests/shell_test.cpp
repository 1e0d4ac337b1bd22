// Shell folders below the machine root, files loaded as data, file searches
// and the WOW64 question from its setting.
#include "os/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pasta_temp.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder as machine root. The environment belongs to the whole process, so
// both settings are cleared afterwards or they would reach the next test. The "C" folder is only
// named here; a test that needs files in it creates it.
struct Shell : testing::Test {
  teste::PastaTemp tmp;
  void SetUp() override { setenv("OS_MACHINE_ROOT", (tmp / "C").c_str(), 1); }
  void TearDown() override {
    unsetenv("OS_MACHINE_ROOT");
    unsetenv("REGISTRY_WOW64");
  }
};

TEST_F(Shell, ProgramFilesFoldersStandBelowTheMachineRoot) {
  auto [pf, e1] = os::pastaShell(os::kPastaProgramas);
  EXPECT_FALSE(e1);
  EXPECT_EQ(pf, (tmp / "C" / "Program Files").string());
  auto [comum, e2] = os::pastaShell(os::kPastaProgramasComuns);
  EXPECT_FALSE(e2);
  EXPECT_EQ(comum, (tmp / "C" / "Program Files" / "Common Files").string());
  // A number with no folder behind it must give an error together with an empty path.
  auto [outra, e3] = os::pastaShell(26);
  EXPECT_TRUE(e3);
  EXPECT_EQ(outra, "");
  unsetenv("OS_MACHINE_ROOT");
  EXPECT_EQ(os::raizMaquina(), "/opt/ostrel/machine");
}

TEST_F(Shell, WindowsPathsStandBelowTheMachineRoot) {
  const std::string raiz = (tmp / "C").string();
  // Both C: and d: give way to the same machine root, and a bare "C:" becomes the root with a
  // slash. Without a drive only the backslashes change, so a relative path stays relative and an
  // absolute one passes as it is.
  struct Case {
    std::string windows, aqui;
  } cases[] = {
      {"C:\\Program Files\\Common Files\\Ostrel\\Selvane\\Vestrane.exe",
       raiz + "/Program Files/Common Files/Ostrel/Selvane/Vestrane.exe"},
      {"d:\\x", raiz + "/x"},
      {"C:", raiz + "/"},
      {"ostrel\\selvane", "ostrel/selvane"},
      {"/already/here", "/already/here"},
  };
  for (const Case& c : cases) EXPECT_EQ(os::caminhoNaMaquina(c.windows), c.aqui) << c.windows;
}

TEST_F(Shell, FilesLoadAsDataWithTheLoadersExtensionRule) {
  fs::create_directories(tmp / "C" / "system");
  // The content is no valid library image, so the load succeeds only if the bytes are taken as
  // plain data.
  teste::escreverArquivo(tmp / "C" / "system" / "wab32.dll", "MZ not really");
  teste::escreverArquivo(tmp / "C" / "system" / "empty.dll", "");
  const std::string raiz = (tmp / "C").string();
  struct Case {
    std::string caminho;
    bool carrega;
  } cases[] = {
      {raiz + "\\system\\wab32", true},      // ".dll" added, backslashes as separators
      {raiz + "/system/wab32.dll", true},
      {raiz + "/system/wab32.exe", false},  // an extension of its own stays
      {raiz + "/system/empty", false},      // nothing to map
      {raiz + "/system", false},            // a folder
      {raiz + "/missing/wab32", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caminho);
    os::ArquivoDados* a = os::carregarComoDados(c.caminho);
    EXPECT_EQ(a != nullptr, c.carrega);
    if (a) {
      EXPECT_TRUE(os::liberarDados(a));
    }
  }
  EXPECT_FALSE(os::liberarDados(nullptr));
}

TEST_F(Shell, FileSearchesFindPlainNamesAndPatterns) {
  fs::create_directories(tmp / "PF" / "Windows Mail");
  teste::escreverArquivo(tmp / "PF" / "Windows Mail" / "OESpamFilter.dll", "x");
  const std::string raiz = (tmp / "PF").string();
  // The answer is the bare file name without its folder. Letter case counts, so the lower-case
  // spelling finds nothing, and neither does a pattern that ends at the slash.
  struct Case {
    std::string padrao;
    std::string achado;  // empty: nothing
  } cases[] = {
      {raiz + "\\Windows Mail\\OESpamFilter.dll", "OESpamFilter.dll"},
      {raiz + "/Windows Mail/OESpam*.dll", "OESpamFilter.dll"},
      {raiz + "/Windows Mail/?ESpamFilter.dll", "OESpamFilter.dll"},
      {raiz + "/Windows Mail/oespamfilter.dll", ""},
      {raiz + "/Outlook Express/msimn.exe", ""},
      {raiz + "/Windows Mail/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padrao);
    os::BuscaArquivo* b = os::buscarArquivo(c.padrao);
    // This runs for a null search too, which must answer an empty name.
    EXPECT_EQ(os::nomeEncontrado(b), c.achado);
    EXPECT_EQ(b != nullptr, !c.achado.empty());
    if (b) {
      EXPECT_TRUE(os::fecharBusca(b));
    }
  }
  EXPECT_FALSE(os::fecharBusca(nullptr));
}

TEST_F(Shell, TheWow64QuestionFollowsItsSetting) {
  // The rows keep three outcomes apart: no function at all ("none"), a function whose call fails
  // ("fail"), and one that answers. responde is the call's return value, sob what it writes
  // through the pointer.
  struct Case {
    const char* valor;  // null: unset
    bool temFuncao, responde, sob;
  } cases[] = {
      {nullptr, true, true, false}, {"0", true, true, false},   {"1", true, true, true},
      {"fail", true, false, false}, {"none", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valor ? c.valor : "(unset)");
    if (c.valor) setenv("REGISTRY_WOW64", c.valor, 1);
    else unsetenv("REGISTRY_WOW64");
    // Looked up again in each round, because the setting also decides whether there is a function
    // to find.
    os::FuncaoWow64 f = os::procurarIsWow64Process();
    ASSERT_EQ(f != nullptr, c.temFuncao);
    if (!f) continue;
    // Starts false, and the "fail" row expects it still false after the call.
    bool sob = false;
    EXPECT_EQ(f(&sob), c.responde);
    EXPECT_EQ(sob, c.sob);
  }
}

}  // namespace
