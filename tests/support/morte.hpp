#pragma once
// How a death test's child ends, one form for both systems: a trap (the
// conduit's crash handler stops at a breakpoint) and a kill from outside
// the program's reach (SIGKILL; TerminateProcess on Windows).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace teste {

#ifdef _WIN32
// An unhandled breakpoint ends a Windows process with its exception code.
inline auto terminouNumTrap() { return ::testing::ExitedWithCode(static_cast<int>(0x80000003u)); }
inline auto foiMorto() { return ::testing::ExitedWithCode(137); }
[[noreturn]] inline void morrerAgora() {
  TerminateProcess(GetCurrentProcess(), 137);
  std::abort();
}
#else
inline auto terminouNumTrap() { return ::testing::KilledBySignal(SIGTRAP); }
inline auto foiMorto() { return ::testing::KilledBySignal(SIGKILL); }
[[noreturn]] inline void morrerAgora() {
  std::raise(SIGKILL);
  std::abort();
}
#endif

// A value the test and its death test's child must share. On Windows the
// child is a new run of the program (no fork), which makes the test's
// values (temporary folders...) afresh: the test's goes through the
// environment under this name.
// Only the child takes the inherited one: the test sets its own each time,
// as a repeated run must not reuse an earlier round's (gone by then).
inline std::string doPai(const char* nome, const std::string& valor) {
  const bool filho = !GTEST_FLAG_GET(internal_run_death_test).empty();
  if (const char* herdado = std::getenv(nome); filho && herdado && *herdado) return herdado;
#ifdef _WIN32
  _putenv_s(nome, valor.c_str());
#else
  setenv(nome, valor.c_str(), 1);
#endif
  return valor;
}

}  // namespace teste
