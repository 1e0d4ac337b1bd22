// The RPC server's stop, over a real local endpoint in this process: a call
// that asks the server to stop still gets its reply, an idle connection is
// cut, and the stop waits for the call in progress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/KTRpcRuntime.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kAskStop = 1;
constexpr std::uint32_t kEcho = 2;

std::string endpointName(const char* what) {
  return std::string("rpc_server_test_") + what + "_" + std::to_string(::getpid()) + "@" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A server whose kAskStop procedure wakes the owner, which then stops the
// server while the call is still being answered (as the helper does).
struct StoppableServer {
  std::mutex m;
  std::condition_variable cv;
  bool stopAsked = false;
  std::unique_ptr<KTRpcServer> server;

  explicit StoppableServer(const std::string& endpoint) {
    int error = 0;
    server = KTRpcServer::listen(
        endpoint, static_cast<int>(::getpid()), 10,
        [this](std::uint32_t procedure, KTWireReader& in, KTWireWriter& out) {
          in.end();
          if (procedure == kAskStop) {
            {
              std::lock_guard<std::mutex> g(m);
              stopAsked = true;
            }
            cv.notify_all();
            // The owner is stopping the server by now; the reply still goes out.
            std::this_thread::sleep_for(200ms);
          }
          out.u32(procedure * 10);
        },
        &error);
  }
  void stopWhenAsked() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return stopAsked; });
    g.unlock();
    server.reset();
  }
};

std::uint32_t replyOf(const std::vector<std::uint8_t>& body) {
  KTWireReader r(body.data(), body.size());
  return r.u32();
}

// A server on its own endpoint and a binding to it that has made one call,
// so its connection is open.
class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto endpoint = endpointName(::testing::UnitTest::GetInstance()->current_test_info()->name());
    server_ = std::make_unique<StoppableServer>(endpoint);
    ASSERT_TRUE(server_->server);
    KTRpcBinding* raw = nullptr;
    ASSERT_EQ(KTRpcBinding::fromString(u"ncalrpc", std::u16string(endpoint.begin(), endpoint.end()), &raw), 0u);
    binding_.reset(raw);
    ASSERT_EQ(replyOf(binding_->call(kEcho, {})), 20u);
  }
  std::unique_ptr<StoppableServer> server_;
  std::unique_ptr<KTRpcBinding> binding_;
};

TEST_F(RpcServer, ACallThatStopsTheServerStillGetsItsReply) {
  auto stopper = std::async(std::launch::async, [&] { server_->stopWhenAsked(); });
  EXPECT_EQ(replyOf(binding_->call(kAskStop, {})), 10u);
  ASSERT_EQ(stopper.wait_for(30s), std::future_status::ready);
  stopper.get();

  // Stopped: the next call finds nobody.
  try {
    binding_->call(kEcho, {});
    ADD_FAILURE() << "a stopped server answered";
  } catch (const KTRpcException& e) {
    EXPECT_EQ(e.code(), 1722ul);
  }
}

TEST_F(RpcServer, AStopCutsAnIdleConnection) {
  // The connection stays open and idle: the stop must not wait for it.
  auto stopped = std::async(std::launch::async, [&] { server_->server.reset(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  stopped.get();
}

}  // namespace
