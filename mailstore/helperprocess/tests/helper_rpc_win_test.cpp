// FeltrixHelper over ncalrpc under Windows: it serves the process that
// started it and refuses any other (checked at each routine's start, since
// not every system calls the interface's security callback), a gone helper
// reaches the caller as RPC status 1722, and stop ends it with exit code 0;
// without an endpoint it ends at once, and once pings stop it ends by itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/KTRpcInterface.hpp"
#include "common/KTRpcRuntime.hpp"
#include "filho.hpp"
#include "os/ambiente.hpp"
#include "pasta_temp.hpp"

using namespace std::chrono_literals;

namespace {

// The ping's result: 0, or the RPC status it raised.
unsigned long ping() {
  try {
    KTRpcPing();
    return 0;
  } catch (const KTRpcException& e) {
    return e.code();
  }
}

KTRpcBinding* bind(const std::string& endpoint) {
  KTRpcBinding* b = nullptr;
  EXPECT_EQ(KTRpcBinding::fromString(u"ncalrpc", std::u16string(endpoint.begin(), endpoint.end()), &b), 0u);
  return b;
}

TEST(HelperOverLocalRpc, ServesOnlyItsParentAndStops) {
  teste::PastaTemp tmp;
  os::definirVariavel("APPDATA", (tmp / "data").string());
  std::uint64_t random = 0;
  ASSERT_TRUE(os::bytesAleatorios(&random, sizeof random));
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "helper_rpc_test_%lu@%016llx", ::GetCurrentProcessId(),
                static_cast<unsigned long long>(random));
  teste::Filho helper(FELTRIX_HELPER, {endpoint});
  KTRpcImplicitHandle = bind(endpoint);
  ASSERT_NE(KTRpcImplicitHandle, nullptr);
  // It listens soon; until then the call finds nobody.
  auto end = std::chrono::steady_clock::now() + 60s;
  unsigned long first = 0;
  while ((first = ping()) == 1722 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(first, 0u);

  // Another process of ours, not the helper's parent: refused.
  os::definirVariavel("HELPER_STRANGER_ENDPOINT", std::string(endpoint));
  {
    teste::Filho stranger(teste::estePrograma(), {"--gtest_filter=HelperStranger.Calls"});
    std::string got;
    for (std::string l; !(l = stranger.linha()).empty();)
      if (l.rfind("stranger ", 0) == 0) got = l;
    EXPECT_EQ(stranger.esperar(), 0);
    EXPECT_EQ(got, "stranger 5");
  }
  os::definirVariavel("HELPER_STRANGER_ENDPOINT", std::nullopt);
  EXPECT_EQ(ping(), 0u);  // it serves on

  try {
    KTRpcStopServer();
  } catch (const KTRpcException& e) {
    ADD_FAILURE() << "stop raised " << e.code();
  }
  EXPECT_EQ(helper.esperar(), 0);
  EXPECT_EQ(ping(), 1722u);  // gone: the run time's exception, caught
  delete KTRpcImplicitHandle;
  KTRpcImplicitHandle = nullptr;
}

std::string logOf(const teste::PastaTemp& tmp) {
  std::string all;
  std::filesystem::path logs = tmp / "data" / "Ostrel Computer" / "Logs";
  if (std::filesystem::exists(logs))
    for (auto& e : std::filesystem::directory_iterator(logs)) all += teste::lerArquivo(e.path());
  return all;
}

TEST(HelperOverLocalRpc, WithoutAnEndpointItEndsAtOnce) {
  teste::PastaTemp tmp;
  os::definirVariavel("APPDATA", (tmp / "data").string());
  teste::Filho helper(FELTRIX_HELPER, {});
  EXPECT_EQ(helper.esperar(), 1);
  std::string log = logOf(tmp);
  EXPECT_NE(log.find("|Error| RPC portName must be specified as the first argument.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|Info| Exiting.\r\n"), std::string::npos) << log;
}

TEST(HelperOverLocalRpc, EndsByItselfOncePingsStop) {
  teste::PastaTemp tmp;
  os::definirVariavel("APPDATA", (tmp / "data").string());
  // 45 s without a ping becomes 9 s.
  os::definirVariavel("FELTRIX_TIME_SCALE", std::string("0.2"));
  std::uint64_t random = 0;
  ASSERT_TRUE(os::bytesAleatorios(&random, sizeof random));
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "helper_rpc_quiet_%lu@%016llx", ::GetCurrentProcessId(),
                static_cast<unsigned long long>(random));
  auto started = std::chrono::steady_clock::now();
  teste::Filho helper(FELTRIX_HELPER, {endpoint});
  os::definirVariavel("FELTRIX_TIME_SCALE", std::nullopt);
  KTRpcImplicitHandle = bind(endpoint);
  ASSERT_NE(KTRpcImplicitHandle, nullptr);
  auto end = started + 60s;
  unsigned long first = 0;
  while ((first = ping()) == 1722 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(first, 0u);
  auto lastPing = std::chrono::steady_clock::now();
  // Not yet gone well before the time-out (from the last ping).
  std::this_thread::sleep_until(lastPing + 4s);
  EXPECT_EQ(ping(), 0u);
  lastPing = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.esperar(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - lastPing, 8s);
  std::string log = logOf(tmp);
  EXPECT_NE(log.find("|Warning| It's been too long since last ping. Shutting down...\r\n"), std::string::npos) << log;
  delete KTRpcImplicitHandle;
  KTRpcImplicitHandle = nullptr;
}

// The other side of the test above (this program started again).
TEST(HelperStranger, Calls) {
  const char* endpoint = std::getenv("HELPER_STRANGER_ENDPOINT");
  if (!endpoint || !*endpoint) GTEST_SKIP() << "started by HelperOverLocalRpc only";
  KTRpcImplicitHandle = bind(endpoint);
  ASSERT_NE(KTRpcImplicitHandle, nullptr);
  std::printf("stranger %lu\n", ping());
  std::fflush(stdout);
  delete KTRpcImplicitHandle;
  KTRpcImplicitHandle = nullptr;
}

}  // namespace
