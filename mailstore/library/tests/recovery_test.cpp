// Crash recovery on signals and the forced crash, in a process that hosts a
// copy of Feltrix (loaded by path) with the fake MAPI, directly and through
// the real helper process.
#include "feltrix_host.hpp"

// AddressSanitizer and ThreadSanitizer keep their own handlers for these
// signals, and a crash they see ends the process their way: these cases run
// in the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RECOVERY_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RECOVERY_UNDER_SANITIZER 1
#endif
#endif
#if !defined(RECOVERY_UNDER_SANITIZER)

namespace {

using namespace feltrix_host;
using namespace std::chrono_literals;

class Recovery : public FeltrixHost {};

using Handler = void (*)(int);

Handler current(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

TEST_F(Recovery, EnablingTwiceInstallsOnceAndDisablingPutsThePreviousHandlersBack) {
  open();
  signal(SIGINT, mine);
  signal(SIGUSR1, mine);
  f_.recovery(1);
  Handler ours = current(SIGSEGV);
  EXPECT_NE(ours, SIG_DFL);
  for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM}) EXPECT_EQ(current(sig), ours) << sig;
  EXPECT_EQ(current(SIGUSR1), mine);
  f_.recovery(2);  // on already: the kept handlers stay the previous ones
  f_.recovery(0);
  EXPECT_EQ(current(SIGINT), mine);
  for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM}) EXPECT_EQ(current(sig), SIG_DFL) << sig;
  f_.recovery(0);
  EXPECT_EQ(current(SIGINT), mine);
}

TEST_F(Recovery, ASegvRunsMapisCrashRecoveryInTheLibraryThenEndsByTheSignal) {
  int child = 0;
  int status = inChild(
      [&] {
        open();
        if (f_.load(1) != 1) _exit(3);
        f_.recovery(1);
        raise(SIGSEGV);
        _exit(4);
      },
      &child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(journalHas(child, "MAPICrashRecovery 1")) << teste::lerArquivo(tmp_ / "mapi");
}

TEST_F(Recovery, AHandlerThatReturnsEndsTheProcessWithCode1) {
  int status = inChild([&] {
    open();
    signal(SIGINT, mine);
    if (f_.load(1) != 1) _exit(3);
    f_.recovery(1);
    raise(SIGINT);
    _exit(4);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Recovery, AHangingRecoveryStillLetsTheProcessEnd) {
  setenv("FAKEMAPI_HANG_RECOVERY", "1", 1);  // 30 s scaled to 300 ms
  int child = 0;
  auto started = std::chrono::steady_clock::now();
  int status = inChild(
      [&] {
        open();
        if (f_.load(1) != 1) _exit(3);
        f_.recovery(1);
        raise(SIGSEGV);
        _exit(4);
      },
      &child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(journalHas(child, "MAPICrashRecovery 1"));
}

TEST_F(Recovery, InHelperModeTheHelperRecoversItsOwnMapi) {
  setenv("FELTRIX_TIME_SCALE", "0.1", 1);  // the helper's 30 s wait for its recovery: 3 s
  open();
  ASSERT_EQ(f_.load(0), 1);
  auto helpers = helperPids();
  ASSERT_EQ(helpers.size(), 1u) << teste::lerArquivo(tmp_ / "mapi");
  int helper = *helpers.begin();
  f_.recovery(1);
  ASSERT_EQ(kill(helper, SIGSEGV), 0);
  EXPECT_TRUE(waitFor([&] { return journalHas(helper, "MAPICrashRecovery 1"); })) << teste::lerArquivo(tmp_ / "mapi");
  EXPECT_FALSE(journalHas(getpid(), "MAPICrashRecovery 1"));
  EXPECT_TRUE(waitFor([&] { return kill(helper, 0) != 0; }));
  f_.unload();
}

TEST_F(Recovery, ForcedCrashTurnsAFailedCallIntoSigtermUntilUnload) {
  int status = inChild([&] {
    open();
    if (f_.load(0) != 1) _exit(3);
    f_.forced(1);
    killHelpers();
    std::this_thread::sleep_for(200ms);
    f_.crashRecovery(0);
    _exit(4);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_NE(log().find("|Error| Runtime reported exception within RPC Try/Except block in function "
                       "KTMAPICrashRecovery. Exception code: 0x"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("|Error| Forcing crash due to RPC exception.\r\n"), std::string::npos);

  // Off again after the unload: the same failure is only logged.
  open();
  ASSERT_EQ(f_.load(0), 1);
  f_.forced(1);
  f_.unload();
  ASSERT_EQ(f_.load(0), 1);
  killHelpers();
  std::this_thread::sleep_for(200ms);
  f_.crashRecovery(0);
  f_.unload();
}

}  // namespace

#endif  // !RECOVERY_UNDER_SANITIZER
