#include "comando_host.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>
#endif

namespace teste {

#ifdef _WIN32

namespace {

// A Windows path as the host sees it, through Wine's own conversion.
std::string unixDe(const std::string& caminho) {
  using Converte = char*(CDECL*)(const wchar_t*);
  static const auto converte = reinterpret_cast<Converte>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!converte) return caminho;
  int n = MultiByteToWideChar(CP_UTF8, 0, caminho.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, caminho.c_str(), -1, w.data(), n);
  char* u = converte(w.c_str());
  if (!u) return caminho;
  std::string out(u);
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

bool separa(char c) { return c == ' ' || c == '\'' || c == '"' || c == '<' || c == '>'; }

// Every path that starts with a drive ("C:\\...", "Z:/...") becomes the host's.
std::string paraHost(const std::string& linha) {
  std::string out;
  for (std::size_t i = 0; i < linha.size();) {
    const bool inicio = i == 0 || separa(linha[i - 1]) || linha[i - 1] == '=';
    if (inicio && i + 2 < linha.size() && std::isalpha(static_cast<unsigned char>(linha[i])) && linha[i + 1] == ':' &&
        (linha[i + 2] == '\\' || linha[i + 2] == '/')) {
      std::size_t fim = i;
      while (fim < linha.size() && !separa(linha[fim])) ++fim;
      out += unixDe(linha.substr(i, fim - i));
      i = fim;
      continue;
    }
    out.push_back(linha[i++]);
  }
  return out;
}

}  // namespace

SaidaHost rodarNoHost(const std::string& comando) {
  const char* pasta = std::getenv("QUIRAL_HOST_SHELL_DIR");
  if (!pasta || !*pasta) throw std::runtime_error("no host-shell service (run through cmake/wine-isolado.sh)");
  static std::atomic<unsigned> contador{0};
  // The folder is the host's path; drive Z: is the host's root.
  std::string base = std::string("Z:") + pasta + "/" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(contador++);
  for (char& c : base)
    if (c == '/') c = '\\';
  {
    std::ofstream f(base + ".tmp", std::ios::binary | std::ios::trunc);
    f << paraHost(comando);
    if (!f) throw std::runtime_error("host-shell service: cannot write " + base);
  }
  std::error_code ec;
  std::filesystem::rename(base + ".tmp", base + ".cmd", ec);
  if (ec) throw std::runtime_error("host-shell service: cannot write " + base);
  const std::string resposta = base + ".out";
  // The service answers when the command ends; a gone service is an error.
  for (ULONGLONG desde = GetTickCount64(); !std::filesystem::exists(resposta); Sleep(5))
    if (GetTickCount64() - desde > 600000) throw std::runtime_error("host-shell service: no answer for " + comando);
  std::ifstream f(resposta, std::ios::binary);
  std::ostringstream conteudo;
  conteudo << f.rdbuf();
  f.close();
  std::filesystem::remove(resposta, ec);
  const std::string tudo = conteudo.str();
  SaidaHost r;
  std::size_t fim = tudo.find('\n');
  if (fim == std::string::npos || std::sscanf(tudo.c_str(), "%d", &r.status) != 1)
    throw std::runtime_error("host-shell service: bad answer");
  r.saida = tudo.substr(fim + 1);
  return r;
}

std::string caminhoNoHost(const std::filesystem::path& p) { return paraHost(p.string()); }

#else

SaidaHost rodarNoHost(const std::string& comando) {
  SaidaHost r;
  FILE* tubo = ::popen(comando.c_str(), "r");
  if (!tubo) throw std::runtime_error("cannot start: " + comando);
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tubo)) > 0;) r.saida.append(buf, n);
  int st = ::pclose(tubo);
  r.status = st == -1 ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  return r;
}

std::string caminhoNoHost(const std::filesystem::path& p) { return p.string(); }

#endif

}  // namespace teste

#ifdef _WIN32
// The popen/pclose/system of the Windows test programs (tests/support/win32_env.hpp):
// the command runs on the host; its output is read back from a temporary file.
namespace {
std::mutex gAbertos;
std::map<FILE*, int>& abertos() {
  static std::map<FILE*, int> m;
  return m;
}
}  // namespace

extern "C" FILE* quiral_host_popen(const char* comando, const char* modo) {
  if (!modo || modo[0] != 'r') return nullptr;
  teste::SaidaHost r;
  try {
    r = teste::rodarNoHost(comando);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return nullptr;
  }
  FILE* f = std::tmpfile();
  if (!f) return nullptr;
  std::fwrite(r.saida.data(), 1, r.saida.size(), f);
  std::rewind(f);
  std::lock_guard<std::mutex> g(gAbertos);
  abertos()[f] = r.status;
  return f;
}

extern "C" int quiral_host_pclose(FILE* f) {
  int status = -1;
  {
    std::lock_guard<std::mutex> g(gAbertos);
    auto it = abertos().find(f);
    if (it != abertos().end()) {
      status = it->second;
      abertos().erase(it);
    }
  }
  if (f) std::fclose(f);
  return status;
}

extern "C" int quiral_host_system(const char* comando) {
  try {
    return teste::rodarNoHost(comando).status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return -1;
  }
}
#endif
