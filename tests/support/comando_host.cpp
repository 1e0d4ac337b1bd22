#include "comando_host.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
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

// Hands the command to the service as <id>.<tipo> and waits for its answer.
SaidaHost pedirAoHost(const std::string& comando, const char* tipo) {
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
  std::filesystem::rename(base + ".tmp", base + "." + tipo, ec);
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

SaidaHost rodarNoHost(const std::string& comando) { return pedirAoHost(comando, "cmd"); }

long iniciarNoHost(const std::string& comando) {
  SaidaHost r = pedirAoHost(comando, "bg");
  return r.status == 0 ? std::strtol(r.saida.c_str(), nullptr, 10) : -1;
}

bool vivoNoHost(long pid) {
  return pid > 0 && rodarNoHost("kill -0 " + std::to_string(pid) + " 2>/dev/null").status == 0;
}

void terminarNoHost(long pid, bool forca) {
  if (pid <= 0) return;
  // The service reaps it, so it is gone once kill -0 fails.
  const std::string p = std::to_string(pid);
  rodarNoHost(std::string("kill ") + (forca ? "-KILL " : "") + p + " 2>/dev/null; while kill -0 " + p +
              " 2>/dev/null; do sleep 0.01; done");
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

long iniciarNoHost(const std::string& comando) {
  const std::string linha = "exec " + comando;
  std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(linha.c_str()),
                             nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  const int r = ::posix_spawn(&pid, "/bin/sh", &acoes, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  return r == 0 ? static_cast<long>(pid) : -1;
}

bool vivoNoHost(long pid) {
  int st = 0;
  return pid > 0 && ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG) == 0;
}

void terminarNoHost(long pid, bool forca) {
  if (pid <= 0) return;
  ::kill(static_cast<pid_t>(pid), forca ? SIGKILL : SIGTERM);
  int st = 0;
  ::waitpid(static_cast<pid_t>(pid), &st, 0);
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
