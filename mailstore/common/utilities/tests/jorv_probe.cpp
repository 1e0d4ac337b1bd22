// Logs what its arguments say, as a host of the mail-store's log would:
//   ktlog LEVEL TEXT           one KTLog line ("%s" with TEXT)
//   wide TEXT                  one Info line whose text goes as "%S"
//   client FACILITY SENDER TEXT  a line through a client whose message
//                              carries these keys ("-" leaves one out)
//   facility TEXT              sets the front end's facility text
//   waitfile PATH              waits until PATH exists
//   name                       prints the program and log file names
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/KTLog.hpp"
#include "utilities/jorv_client.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <vector>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The arguments as UTF-8 (the run time's are in the ANSI code page).
  std::vector<std::string> utf8;
  std::vector<char*> pointers;
  if (LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) {
      std::u16string u(reinterpret_cast<const char16_t*>(w[i]));
      utf8.push_back(KTUtf8FromWide(KTWString(u.begin(), u.end())));
    }
    ::LocalFree(w);
  }
  for (auto& a : utf8) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  argv = pointers.data();
#endif
  for (int i = 1; i < argc; ++i) {
    std::string op = argv[i];
    if (op == "ktlog" && i + 2 < argc) {
      int level = std::atoi(argv[i + 1]);
      KTLOG(level, "%s", argv[i + 2]);
      i += 2;
    } else if (op == "wide" && i + 1 < argc) {
      KTWString w = KTWideFromUtf8(argv[i + 1]);
      KTLOG(KTLogLevelInfo, "%S", w.c_str());
      i += 1;
    } else if (op == "client" && i + 3 < argc) {
      jorvClient* c = jorvOpenClient("ProbeFacility");
      jorvMessage* m = jorvNewMessage();
      if (std::string(argv[i + 1]) != "-") m->values["Facility"] = argv[i + 1];
      if (std::string(argv[i + 2]) != "-") m->values["Sender"] = argv[i + 2];
      jorvLog(c, m, 2, "%s", argv[i + 3]);
      jorvFreeMessage(m);
      jorvFreeClient(c);
      i += 3;
    } else if (op == "facility" && i + 1 < argc) {
      KTLogSetFacility(argv[i + 1]);
      i += 1;
    } else if (op == "waitfile" && i + 1 < argc) {
      for (int k = 0; k < 2000 && !std::filesystem::exists(argv[i + 1]); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      i += 1;
    } else if (op == "name") {
      jorvClient* c = jorvOpenClient("x");
      std::printf("program=%s\nfile=%s\n", jorvProgramName().c_str(), KTUtf8FromWide(jorvLogFileName()).c_str());
      std::fflush(stdout);
      jorvFreeClient(c);
    } else {
      std::fprintf(stderr, "bad argument %s\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
