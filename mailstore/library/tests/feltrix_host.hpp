#pragma once
// A process hosting a copy of Feltrix as a caller does (loaded by path, its
// exports found by name), with the fake MAPI answering and the real helper
// beside the copy.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pasta_temp.hpp"
#include "registry/registry.hpp"

namespace feltrix_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


inline registry::WString w(const std::string& s) { return registry::WString(s.begin(), s.end()); }

inline void setString(const std::string& key, const std::string& name, const std::string& value) {
  registry::Key k = nullptr;
  ASSERT_EQ(registry::createKey(registry::localMachine(), w(key).c_str(), &k), 0);
  registry::WString v = w(value);
  ASSERT_EQ(registry::setValue(k, name.empty() ? nullptr : w(name).c_str(), registry::kTypeString, v.c_str(),
                               static_cast<std::uint32_t>((v.size() + 1) * sizeof(registry::WChar))),
            0);
  registry::closeKey(k);
}

struct Feltrix {
  int (*load)(int) = nullptr;
  void (*unload)() = nullptr;
  void (*recovery)(int) = nullptr;
  void (*forced)(int) = nullptr;
  void (*crashRecovery)(std::uint32_t) = nullptr;
};

inline void mine(int) {}

class FeltrixHost : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    setenv("REGISTRY_DIR", (tmp_ / "registry").c_str(), 1);
    setenv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str(), 1);
    setenv("OS_RPC_DIR", (tmp_ / "rpc").c_str(), 1);
    setenv("OS_MACHINE_ROOT", (tmp_ / "machine").c_str(), 1);
    setenv("FELTRIX_TIME_SCALE", "0.01", 1);
    setenv("FAKEMAPI_JOURNAL", (tmp_ / "mapi").c_str(), 1);
    unsetenv("FAKEMAPI_HANG_RECOVERY");
    unsetenv("PATH");
    fs::create_directories(tmp_ / "lib");
    fs::copy_file(FELTRIX_DLL, tmp_ / "lib" / "Feltrix.dll");
    for (const char* name : {"FeltrixHelper.exe", "FeltrixHelper_x64.exe"})
      fs::copy_file(FELTRIX_HELPER, tmp_ / "lib" / name);
    fs::create_directories(tmp_ / "machine" / "Windows" / "System32");
    fs::copy_file(FAKE_MAPISTUB, tmp_ / "machine" / "Windows" / "System32" / "mapistub.dll");
    fs::create_directories(tmp_ / "machine" / "Office");
    fs::copy_file(FAKE_MAPI, tmp_ / "machine" / "Office" / "fakemapi.dll");
    setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", "{C}");
    setString("Software\\Ostrel\\FakeMapi\\mapistub.dll\\{C}", "", (tmp_ / "machine" / "Office" / "fakemapi.dll").string());
  }
  void TearDown() override {
    for (int pid : helperPids()) ::kill(pid, SIGKILL);
  }
  template <class F>
  void find(F*& f, const char* name) {
    f = reinterpret_cast<F*>(dlsym(handle_, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void open() {
    void* h = dlopen((tmp_ / "lib" / "Feltrix.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    handle_ = h;
    f_.load = reinterpret_cast<int (*)(int)>(dlsym(h, "KTLoadMapiLibrary"));
    f_.unload = reinterpret_cast<void (*)()>(dlsym(h, "KTUnloadMapiLibrary"));
    f_.recovery = reinterpret_cast<void (*)(int)>(dlsym(h, "KTSetMAPICrashRecoveryOnSignalEnabled"));
    f_.forced = reinterpret_cast<void (*)(int)>(dlsym(h, "KTSetForcedCrashOnInternalFailureEnabled"));
    f_.crashRecovery = reinterpret_cast<void (*)(std::uint32_t)>(dlsym(h, "KTMAPICrashRecovery"));
    ASSERT_TRUE(f_.load && f_.unload && f_.recovery && f_.forced && f_.crashRecovery);
  }
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::ifstream in(tmp_ / "mapi");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool journalHas(int pid, const std::string& what) const {
    for (auto& l : journal())
      if (l == std::to_string(pid) + " fakemapi.dll " + what) return true;
    return false;
  }
  // Processes other than this one (and forked children) that loaded the fake.
  std::set<int> helperPids() const {
    std::set<int> pids;
    for (auto& l : journal())
      if (l.find(" fakemapi.dll loaded") != std::string::npos) pids.insert(std::stoi(l));
    for (int p : own_) pids.erase(p);
    pids.erase(static_cast<int>(getpid()));
    return pids;
  }
  std::string log() const {
    std::string all;
    fs::path logs = tmp_ / "data" / "Ostrel Computer" / "Logs";
    if (fs::exists(logs))
      for (auto& e : fs::directory_iterator(logs)) all += teste::lerArquivo(e.path());
    return all;
  }
  // Runs body in a child process; gives its wait status.
  template <class F>
  int inChild(F body, int* childPid = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    if (childPid) *childPid = pid;
    own_.insert(pid);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }
  bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  void* handle_ = nullptr;
  teste::PastaTemp tmp_;
  Feltrix f_;
  std::set<int> own_{static_cast<int>(getpid())};
};

}  // namespace feltrix_host
