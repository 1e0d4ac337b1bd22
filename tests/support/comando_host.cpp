#include "comando_host.hpp"

#include <cctype>
#include <cerrno>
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
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <random>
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

std::wstring largo(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::string falha(const std::string& base, const char* passo, DWORD erro) {
  return "host-shell service: cannot write " + base + " (" + passo + ": Windows error " + std::to_string(erro) + ")";
}

// A name of the spool no other program has used. The process id alone is
// not: Wine hands a gone process's id to the next one, and the service
// takes each name once.
std::string novoNome() {
  const char* pasta = std::getenv("QUIRAL_HOST_SHELL_DIR");
  if (!pasta || !*pasta) throw std::runtime_error("no host-shell service (run through cmake/wine-isolado.sh)");
  static const std::string marca = [] {
    std::random_device aleatorio;
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(aleatorio()) + std::to_string(aleatorio());
  }();
  static std::atomic<unsigned> contador{0};
  // The folder is the host's path; drive Z: is the host's root.
  std::string base = std::string("Z:") + pasta + "/" + marca + "-" + std::to_string(contador++);
  for (char& c : base)
    if (c == '/') c = '\\';
  return base;
}

// Every byte, or the Windows error that stopped the writing.
DWORD escreverTudo(HANDLE h, const std::string& conteudo) {
  for (std::size_t feito = 0; feito < conteudo.size();) {
    DWORD n = 0;
    const DWORD pedaco = static_cast<DWORD>(std::min<std::size_t>(conteudo.size() - feito, 1 << 20));
    if (!WriteFile(h, conteudo.data() + feito, pedaco, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    feito += n;
  }
  return 0;
}

// A new file holding exactly `conteudo`. The handle is never inherited: a
// child started meanwhile by another thread would hold the file open, and
// then it could not be renamed.
void escreverNovo(const std::string& nome, const std::string& conteudo, const std::string& base) {
  HANDLE h = CreateFileW(largo(nome).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(falha(base, "create", GetLastError()));
  if (const DWORD erro = escreverTudo(h, conteudo)) {
    CloseHandle(h);
    DeleteFileW(largo(nome).c_str());
    throw std::runtime_error(falha(base, "write", erro));
  }
  if (!CloseHandle(h)) throw std::runtime_error(falha(base, "close", GetLastError()));
}

// The whole file, which is removed once read.
std::string lerEApagar(const std::string& nome, const std::string& base) {
  HANDLE h = CreateFileW(largo(nome).c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::runtime_error("host-shell service: cannot read " + base + ".out (Windows error " +
                             std::to_string(GetLastError()) + ")");
  std::string tudo;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD erro = GetLastError();
      CloseHandle(h);
      throw std::runtime_error("host-shell service: cannot read " + base + ".out (Windows error " +
                               std::to_string(erro) + ")");
    }
    if (n == 0) break;
    tudo.append(buf, n);
  }
  CloseHandle(h);
  return tudo;
}

}  // namespace

// Hands the command to the service as <id>.<tipo> and waits for its answer.
SaidaHost pedirAoHost(const std::string& comando, const char* tipo) {
  const std::string base = novoNome();
  escreverNovo(base + ".tmp", paraHost(comando), base);
  // Complete before the service sees it; the name is new, nothing replaced.
  const std::wstring pedido = largo(base + ".tmp");
  if (!MoveFileExW(pedido.c_str(), largo(base + "." + tipo).c_str(), 0)) {
    const DWORD erro = GetLastError();
    // Under load Wine can report a failure (seen: error 8, not enough
    // memory) for a rename it has made. Nothing but this rename takes the
    // file away, so a file that is gone was handed over (and the service
    // may have taken it already): sending it again would run it twice.
    const bool entregue =
        GetFileAttributesW(pedido.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!entregue) {
      DeleteFileW(pedido.c_str());
      throw std::runtime_error(falha(base, "rename", erro));
    }
  }
  const std::string resposta = base + ".out";
  // The service answers when the command ends; a gone service is an error.
  for (ULONGLONG desde = GetTickCount64(); GetFileAttributesW(largo(resposta).c_str()) == INVALID_FILE_ATTRIBUTES;
       Sleep(5))
    if (GetTickCount64() - desde > 600000) throw std::runtime_error("host-shell service: no answer for " + comando);
  const std::string tudo = lerEApagar(resposta, base);
  SaidaHost r;
  std::size_t fim = tudo.find('\n');
  if (fim == std::string::npos || std::sscanf(tudo.c_str(), "%d", &r.status) != 1)
    throw std::runtime_error("host-shell service: bad answer for " + comando);
  r.saida = tudo.substr(fim + 1);
  return r;
}

// A file of the spool holding the output, read through the C run time and
// gone when closed. Not tmpfile(): its names are shared by every program of
// a Wine prefix, and under load one program's name meets another's file
// (a sharing violation, so no file).
FILE* arquivoComSaida(const std::string& saida) {
  const std::string base = novoNome();
  const std::string nome = base + ".saida";
  HANDLE h = CreateFileW(largo(nome).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(falha(base, "create", GetLastError()));
  if (const DWORD erro = escreverTudo(h, saida)) {
    CloseHandle(h);
    throw std::runtime_error(falha(base, "write", erro));
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
    const DWORD erro = GetLastError();
    CloseHandle(h);
    throw std::runtime_error(falha(base, "seek", erro));
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw std::runtime_error("host-shell service: no descriptor for " + nome);
  }
  FILE* f = _fdopen(fd, "rb");
  if (!f) {
    _close(fd);
    throw std::runtime_error("host-shell service: no stream for " + nome);
  }
  return f;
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
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, tubo);
    r.saida.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::feof(tubo)) break;
    // A signal that came while waiting is no end; any other error is one.
    if (std::ferror(tubo) && errno == EINTR) {
      std::clearerr(tubo);
      continue;
    }
    ::pclose(tubo);
    throw std::runtime_error("cannot read the output of: " + comando);
  }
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
  FILE* f = nullptr;
  teste::SaidaHost r;
  try {
    r = teste::rodarNoHost(comando);
    f = teste::arquivoComSaida(r.saida);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "popen %s: %s\n", comando, e.what());
    return nullptr;
  }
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
