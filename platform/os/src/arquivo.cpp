/*
 * Builds name suffixes from the process id, a dash and ten random characters, for process 4711
 * "4711-" and ten more. The static counter and seed are shared by all threads of the process.
 */
#include <atomic>
#include <chrono>
#include <random>

#include "arquivo_nome.hpp"
#include "os/sistema.hpp"

namespace os::detalhe {

std::string sufixoUnico() {
  static std::atomic<unsigned long> contador{0};
  static const unsigned long semente = std::random_device{}();
  unsigned long n = ++contador;
  auto agora = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Two threads calling within one clock tick still get different seeds, because the atomic
  // counter gave them different values of n.
  std::mt19937_64 g(semente ^ (n * 0x9E3779B97F4A7C15ull) ^ agora);
  static const char kLetras[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 10; ++i) s += kLetras[g() % (sizeof kLetras - 1)];
  return std::to_string(idProcesso()) + "-" + s;
}

}  // namespace os::detalhe
