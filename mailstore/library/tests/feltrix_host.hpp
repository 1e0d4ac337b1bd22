#pragma once
// A process hosting a copy of Feltrix as a caller does (loaded by path, its
// exports found by name), with the fake MAPI answering and the real helper
// beside the copy. Windows: the prefix's registry and system folder, whose
// mapistub.dll and mapi32.dll become our fakes (a native override keeps the
// system's own MAPI out).
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#include "filho.hpp"
#include "pasta_temp.hpp"
#include "registry/registry.hpp"

namespace feltrix_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


inline void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value : "");
  ::SetEnvironmentVariableA(name.c_str(), value);
#else
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
#endif
}

inline int ownPid() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

inline void* symbolOf(void* module, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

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
#ifdef _WIN32
    setEnv("APPDATA", (tmp_ / "data").string().c_str());
#else
    setEnv("XDG_DATA_HOME", (tmp_ / "data").c_str());
    setEnv("REGISTRY_DIR", (tmp_ / "registry").c_str());
    setEnv("OS_MUTEX_DIR", (tmp_ / "mutex").c_str());
    setEnv("OS_RPC_DIR", (tmp_ / "rpc").c_str());
    setEnv("OS_MACHINE_ROOT", (tmp_ / "machine").c_str());
    setEnv("PATH", nullptr);
#endif
#ifdef _WIN32
    // Under Wine a loaded machine is slow to start a process and can stall
    // one for seconds: 10 s for the helper to listen, 22 s without a ping.
    setEnv("FELTRIX_TIME_SCALE", "0.5");
#else
    setEnv("FELTRIX_TIME_SCALE", "0.01");
#endif
    setEnv("FAKEMAPI_JOURNAL", (tmp_ / "mapi").string().c_str());
    setEnv("FAKEMAPI_HANG_RECOVERY", nullptr);
    fs::create_directories(tmp_ / "lib");
    fs::copy_file(FELTRIX_DLL, tmp_ / "lib" / "Feltrix.dll");
    for (const char* name : {"FeltrixHelper.exe", "FeltrixHelper_x64.exe"})
      fs::copy_file(FELTRIX_HELPER, tmp_ / "lib" / name);
#ifdef _WIN32
    // The prefix's registry outlives a run: the fake's values start afresh.
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel\\FakeMapi");
    // The prefix's own system folder: our stubs there, checked by their
    // marker before anything loads them.
    wchar_t system[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
    ASSERT_TRUE(n > 0 && n <= MAX_PATH);
    fs::path folder(std::wstring(system, n));
    fs::copy_file(FAKE_MAPISTUB, folder / "mapistub.dll", fs::copy_options::overwrite_existing);
    fs::copy_file(FAKE_MAPI32, folder / "mapi32.dll", fs::copy_options::overwrite_existing);
    for (const char* name : {"mapistub.dll", "mapi32.dll"}) {
      HMODULE m = ::LoadLibraryW((folder / name).wstring().c_str());
      ASSERT_NE(m, nullptr) << name;
      bool ours = ::GetProcAddress(m, "FakeMapiMarker") != nullptr;
      ::FreeLibrary(m);
      ASSERT_TRUE(ours) << name << " is not our fake: WINEDLLOVERRIDES must make it native";
    }
#else
    fs::create_directories(tmp_ / "machine" / "Windows" / "System32");
    fs::copy_file(FAKE_MAPISTUB, tmp_ / "machine" / "Windows" / "System32" / "mapistub.dll");
#endif
    fs::create_directories(tmp_ / "machine" / "Office");
    fs::copy_file(FAKE_MAPI, tmp_ / "machine" / "Office" / "fakemapi.dll");
    setString("SOFTWARE\\Clients\\Mail\\Microsoft Outlook", "MSIComponentID", "{C}");
    setString("Software\\Ostrel\\FakeMapi\\mapistub.dll\\{C}", "", (tmp_ / "machine" / "Office" / "fakemapi.dll").string());
  }
  void TearDown() override {
    killHelpers();
  }
  // The helpers still running; the journal also names those that ended,
  // whose ids may name other programs by now.
  void killHelpers() const {
    for (int pid : helperPids()) teste::ProcessoRegistrado(pid, {"FeltrixHelper", "FeltrixHelper_x64"}).matar();
  }
  template <class F>
  void find(F*& f, const char* name) {
    f = reinterpret_cast<F*>(symbolOf(handle_, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void open() {
#ifdef _WIN32
    void* h = ::LoadLibraryW((tmp_ / "lib" / "Feltrix.dll").wstring().c_str());
    ASSERT_NE(h, nullptr) << ::GetLastError();
#else
    void* h = dlopen((tmp_ / "lib" / "Feltrix.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
#endif
    handle_ = h;
    f_.load = reinterpret_cast<int (*)(int)>(symbolOf(h, "KTLoadMapiLibrary"));
    f_.unload = reinterpret_cast<void (*)()>(symbolOf(h, "KTUnloadMapiLibrary"));
    f_.recovery = reinterpret_cast<void (*)(int)>(symbolOf(h, "KTSetMAPICrashRecoveryOnSignalEnabled"));
    f_.forced = reinterpret_cast<void (*)(int)>(symbolOf(h, "KTSetForcedCrashOnInternalFailureEnabled"));
    f_.crashRecovery = reinterpret_cast<void (*)(std::uint32_t)>(symbolOf(h, "KTMAPICrashRecovery"));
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
    pids.erase(ownPid());
    return pids;
  }
  std::string log() const {
    std::string all;
    fs::path logs = tmp_ / "data" / "Ostrel Computer" / "Logs";
    if (fs::exists(logs))
      for (auto& e : fs::directory_iterator(logs)) all += teste::lerArquivo(e.path());
    return all;
  }
#ifndef _WIN32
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
#endif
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
  std::set<int> own_{ownPid()};
};

}  // namespace feltrix_host
