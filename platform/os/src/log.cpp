#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "os/log.hpp"
#include "os/sistema.hpp"

namespace os::log {

namespace {
std::atomic<int> g_saida{2};
std::mutex g_mu;

std::string formatar(const char* f) {
  time_t t = time(nullptr);
  tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[32];
  strftime(buf, sizeof buf, f, &local);
  return buf;
}
}  // namespace

void definirSaida(int fd) { g_saida.store(fd < 0 ? 2 : fd); }
int saida() { return g_saida.load(); }

std::string dataHora() { return formatar("%Y/%m/%d %H:%M:%S"); }
std::string hora() { return formatar("%H:%M:%S"); }

void linha(const std::string& texto) {
  std::string l = dataHora() + " " + texto;
  if (l.empty() || l.back() != '\n') l += '\n';
  std::lock_guard<std::mutex> g(g_mu);
  // A failed write has nowhere to be reported (a GUI program on Windows may
  // have no standard error at all): the line is dropped.
  escreverTudo(g_saida.load(), l);
}

void logf(const char* formato, ...) {
  va_list a;
  va_start(a, formato);
  va_list b;
  va_copy(b, a);
  int n = std::vsnprintf(nullptr, 0, formato, a);
  va_end(a);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), formato, b);
    s.resize(static_cast<size_t>(n));
  }
  va_end(b);
  linha(s);
}

}  // namespace os::log
