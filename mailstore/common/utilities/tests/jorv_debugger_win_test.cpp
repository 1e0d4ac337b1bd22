// The log client under Windows: its debugger output read as a debugger
// reads it (the probe started under a debug-event loop), escaped there and
// plain in the file under %APPDATA%, which ends its lines in CR LF; and no
// package family for an unpackaged process.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/ambiente.hpp"
#include "pasta_temp.hpp"

namespace fs = std::filesystem;

namespace {

// Widens byte by byte, which is right for ASCII only. The accented letter in the test therefore
// stands in a wide literal and does not pass through here.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Runs the probe as its debugger: its output texts in order, its exit code.
std::vector<std::string> debugOutputOf(const std::wstring& line, DWORD* exitCode) {
  std::vector<std::string> texts;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a copy that can be changed.
  std::wstring cmd = line;
  // The flag makes the calling thread the debugger, and the events must be waited for on that same
  // thread.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS | CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW " << ::GetLastError();
    // The exit code is left untouched on this path, so the caller's 99 remains and its check fails
    // as well.
    return texts;
  }
  for (bool running = true; running;) {
    DEBUG_EVENT ev{};
    if (!::WaitForDebugEvent(&ev, 120000)) {
      ADD_FAILURE() << "no debug event";
      ::TerminateProcess(pi.hProcess, 1);
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (ev.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT: {
        const auto& o = ev.u.DebugString;
        std::size_t unit = o.fUnicode ? 2 : 1;
        // The text lies in the child's memory, so it is copied out here while the child is still
        // halted by the event.
        std::vector<char> buf(static_cast<std::size_t>(o.nDebugStringLength) * unit);
        SIZE_T got = 0;
        ::ReadProcessMemory(pi.hProcess, o.lpDebugStringData, buf.data(), buf.size(), &got);
        std::string text;
        // Goes by the bytes really read; a failed or short copy gives an empty or shorter text,
        // and an odd last byte is skipped.
        for (std::size_t i = 0; i + unit <= got; i += unit) {
          // Wide units are put together low byte first: E9 00 gives 0x00E9.
          unsigned c = unit == 2 ? static_cast<unsigned char>(buf[i]) | (static_cast<unsigned char>(buf[i + 1]) << 8)
                                 : static_cast<unsigned char>(buf[i]);
          if (c == 0) break;
          // An unescaped character shows up as '?', so it cannot match the escaped text the test
          // looks for.
          text += c < 0x80 ? static_cast<char>(c) : '?';
        }
        texts.push_back(text);
        break;
      }
      case EXCEPTION_DEBUG_EVENT:
        // The breakpoint that Windows raises at process start must count as handled. Other
        // exceptions go back to the child, whose own handlers then get their turn.
        if (ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case CREATE_PROCESS_DEBUG_EVENT:
        // The debugger owns the file handle that comes with this event and with each DLL load, and
        // has to close it.
        if (ev.u.CreateProcessInfo.hFile) ::CloseHandle(ev.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (ev.u.LoadDll.hFile) ::CloseHandle(ev.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        *exitCode = ev.u.ExitProcess.dwExitCode;
        // Only ends the loop after this round, so the exit event is still continued below.
        running = false;
        break;
      default:
        break;
    }
    ::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return texts;
}

// Opened as binary, since text mode would turn CR LF into LF and hide what the test checks. A file
// that cannot be opened gives an empty string.
std::string readAll(const fs::path& p) {
  std::string s;
  if (FILE* f = _wfopen(p.wstring().c_str(), L"rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

TEST(JorvOnWindows, DebuggerOutputIsEscapedAndTheFileIsPlainWithCrLf) {
  teste::PastaTemp tmp;
  // The probe inherits this process's environment, so the variables must be set before it is
  // started.
  os::definirVariavel("APPDATA", (tmp / "data").string());
  os::definirVariavel("jorv.log", std::nullopt);
  DWORD code = 99;
  auto texts = debugOutputOf(L"\"" + wide(JORV_PROBE) + L"\" wide \"caf\u00e9 ^ x\" ktlog 1 careful", &code);
  EXPECT_EQ(code, 0u);
  // Other texts may come in between, so each mark is searched over all the output and their order
  // is not checked.
  bool logging = false, escaped = false, warning = false;
  for (auto& t : texts) {
    logging = logging || t.rfind("Jorv logging to file \"", 0) == 0;
    escaped = escaped || t.find("] |Info| caf^00E9 ^005E x\n") != std::string::npos;
    warning = warning || t.find("|Warning| careful\n") != std::string::npos;
  }
  EXPECT_TRUE(logging && escaped && warning) << ::testing::PrintToString(texts);

  fs::path logs = tmp / "data" / "Ostrel Computer" / "Logs";
  std::string file;
  ASSERT_TRUE(fs::exists(logs));
  // The file name depends on the clock, so the folder's files are simply joined.
  for (auto& e : fs::directory_iterator(logs)) file += readAll(e.path());
  EXPECT_NE(file.find("] |Info| caf\xC3\xA9 ^ x\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("|Warning| careful\r\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("\n\n"), std::string::npos);
  os::definirVariavel("APPDATA", std::nullopt);
}

TEST(JorvOnWindows, AnUnpackagedProcessHasNoPackageFamily) { EXPECT_FALSE(os::nomeFamiliaPacote().has_value()); }

}  // namespace
