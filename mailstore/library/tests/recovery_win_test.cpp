// Crash recovery and the forced crash under Windows, in a process hosting a
// copy of Feltrix with the fake MAPI: each crashing case runs in a fresh
// run of this program (no fork), told by the environment what to do.
#include <atomic>
#include <csignal>
#include <thread>

#include "feltrix_host.hpp"
#include "filho.hpp"

namespace {

using namespace feltrix_host;
using namespace std::chrono_literals;

using Handler = void (*)(int);

// The C run time has no query of a handler: set one and put it back.
Handler current(int sig) {
  Handler h = std::signal(sig, SIG_IGN);
  std::signal(sig, h);
  return h;
}

class Recovery : public FeltrixHost {
 protected:
  // This program again, running only RecoveryChild.Acts with these
  // settings; gives its exit code and pid, its output in said_. One that
  // has not ended within two minutes (seconds, on a loaded machine) is
  // killed and the case fails.
  int runChild(const std::string& what, int* pid) {
    setEnv("RECOVERY_CHILD_DLL", (tmp_ / "lib" / "Feltrix.dll").string().c_str());
    setEnv("RECOVERY_CHILD_DO", what.c_str());
    // The recovery's 30 s wait: 1.5 s.
    setEnv("FELTRIX_TIME_SCALE", "0.05");
    said_.clear();
    int code = -1;
    {
      teste::Filho child(teste::estePrograma(), {"--gtest_filter=RecoveryChild.Acts"});
      *pid = static_cast<int>(child.pid());
      own_.insert(*pid);
      HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*pid));
      EXPECT_NE(process, nullptr) << ::GetLastError();
      std::atomic<bool> overdue{false};
      std::thread watchdog([&] {
        if (process && ::WaitForSingleObject(process, 120000) == WAIT_TIMEOUT) {
          overdue = true;
          ::TerminateProcess(process, 137);
        }
      });
      // "" is a blank line too: the end is the process's.
      for (;;) {
        std::string l = child.linha();
        if (!l.empty()) {
          said_ += l + "\n";
        } else if (!process || ::WaitForSingleObject(process, 100) != WAIT_TIMEOUT) {
          break;
        }
      }
      code = child.esperar();
      watchdog.join();
      if (process) ::CloseHandle(process);
      EXPECT_FALSE(overdue) << what << ": the child had not ended after two minutes\n" << said_;
    }
    setEnv("RECOVERY_CHILD_DLL", nullptr);
    return code;
  }

  std::string said_;
};

TEST_F(Recovery, EnablingTwiceInstallsOnceAndDisablingPutsThePreviousHandlersBack) {
  open();
  std::signal(SIGINT, mine);
  f_.recovery(1);
  Handler ours = current(SIGSEGV);
  EXPECT_NE(ours, SIG_DFL);
  for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM}) EXPECT_EQ(current(sig), ours) << sig;
  f_.recovery(2);  // on already: the kept handlers stay the previous ones
  f_.recovery(0);
  EXPECT_EQ(current(SIGINT), mine);
  for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGTERM}) EXPECT_EQ(current(sig), SIG_DFL) << sig;
  f_.recovery(0);
  EXPECT_EQ(current(SIGINT), mine);
  std::signal(SIGINT, SIG_DFL);
}

// The run time's default action for a raised signal ends with exit code 3.
TEST_F(Recovery, ASegvRunsMapisCrashRecoveryInTheLibraryThenEndsByTheSignal) {
  int pid = 0;
  EXPECT_EQ(runChild("segv", &pid), 3) << said_;
  EXPECT_TRUE(journalHas(pid, "MAPICrashRecovery 1")) << teste::lerArquivo(tmp_ / "mapi");
}

TEST_F(Recovery, AHandlerThatReturnsEndsTheProcessWithCode1) {
  int pid = 0;
  EXPECT_EQ(runChild("returns", &pid), 1) << said_;
  EXPECT_TRUE(journalHas(pid, "MAPICrashRecovery 1"));
}

TEST_F(Recovery, AHangingRecoveryStillLetsTheProcessEnd) {
  setEnv("FAKEMAPI_HANG_RECOVERY", "1");
  int pid = 0;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runChild("segv", &pid), 3) << said_;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(journalHas(pid, "MAPICrashRecovery 1"));
}

TEST_F(Recovery, ForcedCrashTurnsAFailedCallIntoSigterm) {
  int pid = 0;
  EXPECT_EQ(runChild("forced", &pid), 3) << said_;
  std::string text = log();
  EXPECT_NE(text.find("|Error| Runtime reported exception within RPC Try/Except block in function "
                      "KTMAPICrashRecovery. Exception code: 0x"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("|Error| Forcing crash due to RPC exception.\r\n"), std::string::npos);
}

// The crashing side (this program started again by Recovery).
TEST(RecoveryChild, Acts) {
  const char* dll = std::getenv("RECOVERY_CHILD_DLL");
  if (!dll || !*dll) GTEST_SKIP() << "started by Recovery only";
  std::string what = std::getenv("RECOVERY_CHILD_DO");
  HMODULE h = ::LoadLibraryW(fs::path(dll).wstring().c_str());
  ASSERT_NE(h, nullptr);
  auto load = reinterpret_cast<int (*)(int)>(symbolOf(h, "KTLoadMapiLibrary"));
  auto recovery = reinterpret_cast<void (*)(int)>(symbolOf(h, "KTSetMAPICrashRecoveryOnSignalEnabled"));
  auto forced = reinterpret_cast<void (*)(int)>(symbolOf(h, "KTSetForcedCrashOnInternalFailureEnabled"));
  auto crashRecovery = reinterpret_cast<void (*)(std::uint32_t)>(symbolOf(h, "KTMAPICrashRecovery"));
  ASSERT_TRUE(load && recovery && forced && crashRecovery);
  if (what == "forced") {
    ASSERT_EQ(load(0), 1);
    forced(1);
    // The helper is gone: the next call fails inside the RPC guard.
    bool killed = false;
    for (auto& l : [] {
           std::vector<std::string> lines;
           std::ifstream in(std::getenv("FAKEMAPI_JOURNAL"));
           for (std::string s; std::getline(in, s);) lines.push_back(s);
           return lines;
         }()) {
      if (l.find(" fakemapi.dll loaded") == std::string::npos) continue;
      int pid = std::stoi(l);
      if (pid == ownPid()) continue;
      teste::ProcessoRegistrado helper(pid, {"FeltrixHelper", "FeltrixHelper_x64"});
      if (helper.vivo()) {
        helper.matar();
        killed = true;
      }
    }
    ASSERT_TRUE(killed);
    crashRecovery(0);
    std::_Exit(4);
  }
  ASSERT_EQ(load(1), 1);
  if (what == "returns") std::signal(SIGINT, mine);
  recovery(1);
  std::raise(what == "returns" ? SIGINT : SIGSEGV);
  std::_Exit(4);
}

}  // namespace
