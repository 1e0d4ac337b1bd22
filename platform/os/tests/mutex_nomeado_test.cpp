// Named mutexes between processes: this program starts itself as the other
// process (the Holder cases, which run only when asked through the
// environment), on Linux over the file-lock backend and under Wine over the
// system's mutexes.
#include "os/mutex_nomeado.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "os/processo.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string nomeUnico(const std::string& rotulo) {
  static int n = 0;
  return "com.ostrel.test." + rotulo + "." + std::to_string(os::idProcesso()) + "." + std::to_string(++n);
}

// The other process: takes the mutex as told, says so through a file, then
// waits to be killed.
TEST(Holder, HoldsTheMutexUntilKilled) {
  std::string nome = os::variavel("MUTEX_HOLDER_NAME");
  if (nome.empty()) GTEST_SKIP() << "only as the other process";
  bool existia = true;
  os::MutexNomeado* m = os::criarMutex(u16(nome), &existia);
  ASSERT_NE(m, nullptr);
  ASSERT_FALSE(existia);
  std::ofstream(os::caminhoDe(os::variavel("MUTEX_HOLDER_READY"))) << "ready";
  for (;;) std::this_thread::sleep_for(1s);
}

struct NamedMutex : testing::Test {
  teste::PastaTemp tmp;
  std::unique_ptr<os::Processo> outro;

  void SetUp() override {
#ifndef _WIN32
    setenv("OS_MUTEX_DIR", (tmp / "mutexes").c_str(), 1);
#endif
  }
  void TearDown() override {
    if (outro) {
      outro->matar();
      outro->esperar(os::Contexto::fundo());
    }
#ifndef _WIN32
    unsetenv("OS_MUTEX_DIR");
#endif
  }

  // Starts the other process holding (and owning) nome; returns once it does.
  void segurarEmOutroProcesso(const std::string& nome) {
    auto [pasta, e] = os::pastaDoExecutavel();
    ASSERT_FALSE(e) << e.mensagem();
    os::Comando c;
#ifdef _WIN32
    c.programa = os::juntar(pasta, "os_mutex_test.exe");
#else
    c.programa = os::juntar(pasta, "os_mutex_test");
#endif
    c.args = {"--gtest_filter=Holder.*"};
    fs::path pronto = tmp / "ready";
    c.ambienteExtra = {{"MUTEX_HOLDER_NAME", nome}, {"MUTEX_HOLDER_READY", os::textoDe(pronto)}};
    c.saida = os::Saida::herdar();
    auto [p, ep] = os::Processo::iniciar(c);
    ASSERT_FALSE(ep) << ep.mensagem();
    outro = std::move(p);
    auto fim = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(pronto)) {
      ASSERT_LT(std::chrono::steady_clock::now(), fim) << "the other process never took the mutex";
      ASSERT_FALSE(outro->esperarPor(10ms).has_value()) << "the other process ended";
    }
  }

  void matarOutro() {
    outro->matar();
    outro->esperar(os::Contexto::fundo());
    outro.reset();
  }
};

// What a name's existence looks like from here, waiting a little for the
// system to let go of a dead process's handles.
bool existeAte(const std::u16string& nome, bool esperado) {
  auto fim = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    os::MutexNomeado* m = os::abrirMutex(nome);
    bool existe = m != nullptr;
    if (m) os::fecharMutex(m);
    if (existe == esperado || std::chrono::steady_clock::now() > fim) return existe;
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(NamedMutex, ExistsWhileAnotherProcessHoldsItAndGoesWhenItIsKilled) {
  std::string nome = nomeUnico("exists");
  EXPECT_EQ(os::abrirMutex(u16(nome)), nullptr);
  ASSERT_NO_FATAL_FAILURE(segurarEmOutroProcesso(nome));
  EXPECT_TRUE(existeAte(u16(nome), true));

  bool existia = false;
  os::MutexNomeado* m = os::criarMutex(u16(nome), &existia);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(existia);
  EXPECT_EQ(os::esperarMutex(m, 100ms), os::Espera::Esgotado) << "the other process owns it";
  EXPECT_FALSE(os::liberarMutex(m)) << "we do not own it";
  EXPECT_TRUE(os::fecharMutex(m));

  matarOutro();
  EXPECT_FALSE(existeAte(u16(nome), false));
  // And the name is free for a new mutex.
  m = os::criarMutex(u16(nome), &existia);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(existia);
  EXPECT_TRUE(os::liberarMutex(m));
  EXPECT_TRUE(os::fecharMutex(m));
}

TEST_F(NamedMutex, AWaitOnAnAbandonedMutexAcquiresIt) {
  std::string nome = nomeUnico("abandoned");
  ASSERT_NO_FATAL_FAILURE(segurarEmOutroProcesso(nome));
  bool existia = false;
  os::MutexNomeado* m = os::criarMutex(u16(nome), &existia);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(existia);
  matarOutro();
  EXPECT_EQ(os::esperarMutex(m, 10s), os::Espera::Abandonado);
  EXPECT_TRUE(os::liberarMutex(m));
  // Released properly this time, so the next wait is a plain one.
  EXPECT_EQ(os::esperarMutex(m, 1s), os::Espera::Adquirido);
  EXPECT_TRUE(os::liberarMutex(m));
  EXPECT_TRUE(os::fecharMutex(m));
}

TEST_F(NamedMutex, CreateOpenWaitReleaseAndCloseInOneProcess) {
  std::string nome = nomeUnico("local");
  bool existia = true;
  os::MutexNomeado* dono = os::criarMutex(u16(nome), &existia);
  ASSERT_NE(dono, nullptr);
  EXPECT_FALSE(existia);

  // A second create finds it and does not take it over.
  os::MutexNomeado* outro = os::criarMutex(u16(nome), &existia);
  ASSERT_NE(outro, nullptr);
  EXPECT_TRUE(existia);

  // Another thread cannot get it while we own it, and gets it once we let go.
  std::thread([&] {
    EXPECT_EQ(os::esperarMutex(outro, 50ms), os::Espera::Esgotado);
    EXPECT_FALSE(os::liberarMutex(dono));
  }).join();

  // The owner waits again without blocking; each wait needs its release.
  EXPECT_EQ(os::esperarMutex(dono, 0ms), os::Espera::Adquirido);
  EXPECT_TRUE(os::liberarMutex(dono));
  EXPECT_TRUE(os::liberarMutex(dono));
  EXPECT_FALSE(os::liberarMutex(dono));
  std::thread([&] {
    EXPECT_EQ(os::esperarMutex(outro, 5s), os::Espera::Adquirido);
    EXPECT_TRUE(os::liberarMutex(outro));
  }).join();

  EXPECT_TRUE(os::fecharMutex(dono));
  EXPECT_TRUE(existeAte(u16(nome), true)) << "a handle is still open";
  EXPECT_TRUE(os::fecharMutex(outro));
  EXPECT_FALSE(existeAte(u16(nome), false));
}

TEST_F(NamedMutex, NullHandlesAndEmptyNamesAreRefused) {
  EXPECT_FALSE(os::liberarMutex(nullptr));
  EXPECT_FALSE(os::fecharMutex(nullptr));
  EXPECT_EQ(os::esperarMutex(nullptr, 0ms), os::Espera::Falhou);
  bool existia = true;
  EXPECT_EQ(os::criarMutex(u"", &existia), nullptr);
  EXPECT_FALSE(existia);
  EXPECT_EQ(os::abrirMutex(u""), nullptr);
}

TEST_F(NamedMutex, NamesDifferingInAnyUnitAreDifferentMutexes) {
  std::string base = nomeUnico("units");
  // No backslash: the system keeps it for its namespaces. Long names stay
  // within the 259 units the launcher cuts them to.
  std::u16string nomes[] = {u16(base) + u"/a", u16(base) + u"%a", u16(base) + u"%0025a", u16(base) + u"\u00e9",
                            u16(base) + std::u16string(200, u'x'), u16(base) + std::u16string(199, u'x') + u"y"};
  os::MutexNomeado* hs[std::size(nomes)] = {};
  for (std::size_t i = 0; i < std::size(nomes); ++i) {
    bool existia = true;
    hs[i] = os::criarMutex(nomes[i], &existia);
    ASSERT_NE(hs[i], nullptr) << i;
    EXPECT_FALSE(existia) << i;
  }
  for (auto* h : hs) {
    EXPECT_TRUE(os::liberarMutex(h));
    EXPECT_TRUE(os::fecharMutex(h));
  }
}

#ifndef _WIN32
TEST_F(NamedMutex, TheFolderIsPrivateAndOneOthersCanEnterIsRefused) {
  std::string nome = nomeUnico("folder");
  os::MutexNomeado* m = os::criarMutex(u16(nome), nullptr);
  ASSERT_NE(m, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "mutexes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  os::liberarMutex(m);
  os::fecharMutex(m);

  fs::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0755);
  setenv("OS_MUTEX_DIR", (tmp / "open").c_str(), 1);
  EXPECT_EQ(os::pastaMutexes(), "");
  EXPECT_EQ(os::criarMutex(u16(nome), nullptr), nullptr);
  EXPECT_EQ(os::abrirMutex(u16(nome)), nullptr);
}
#endif

}  // namespace
