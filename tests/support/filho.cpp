/*
 * Starts programs with their standard output on a pipe, and takes hold of processes already
 * running by their id, with a Windows and a POSIX form of each. A Filho owns its process and the
 * pipe's read end: the constructor fills both, linha and resto read through the same FILE, and
 * esperar collects the exit status and forgets the process. The destructor kills only a process
 * not yet waited for, then closes the pipe. A ProcessoRegistrado keeps its handle or descriptor
 * only when umDeles accepts the program's name and the process is still running.
 */
#include "filho.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace teste {

namespace {
// Only the last extension goes, then case is dropped on both sides: "Avelo.EXE" matches "avelo",
// while "a.b.exe" is compared as "a.b".
bool umDeles(const std::filesystem::path& arquivo, std::initializer_list<std::string_view> programas) {
  auto minusculo = [](std::string s) {
    // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string nome = minusculo(arquivo.stem().string());
  for (std::string_view p : programas)
    if (nome == minusculo(std::string(p))) return true;
  return false;
}
}  // namespace

#ifdef _WIN32
std::filesystem::path estePrograma() {
  std::wstring caminho(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, caminho.data(), static_cast<DWORD>(caminho.size()));
  caminho.resize(n);
  return caminho;
}

std::wstring largo(const std::string& s) {
  // MultiByteToWideChar fails on a length of zero, so empty text returns early. The first call
  // below only counts the UTF-16 units, the second writes them.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring citado(const std::wstring& a) {
  // An empty argument must not return here: it goes on to become a pair of quotes, or it would
  // vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    // Backslashes are special only before a quote, so they are counted until the next character is
    // known. One before a quote becomes 2*1+1 = 3, the last of them escaping the quote; one before
    // a letter stays one.
    out.append(c == L'"' ? barras * 2 + 1 : barras, L'\\');
    barras = 0;
    out += c;
  }
  // Those at the end stand before the closing quote, so they are doubled or the last would escape
  // it.
  out.append(barras * 2, L'\\');
  return out + L"\"";
}

namespace {

using NtProcessCall = LONG(NTAPI*)(HANDLE);
// Looked up at run time; gives null when ntdll has no such function, which the callers test.
NtProcessCall chamadaNt(const char* nome) {
  return reinterpret_cast<NtProcessCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), nome)));
}

}  // namespace

Filho::Filho(const std::filesystem::path& programa, const std::vector<std::string>& argumentos) {
  SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE ler = nullptr, escrever = nullptr;
  if (!CreatePipe(&ler, &escrever, &herdavel, 0)) throw std::runtime_error("CreatePipe");
  // The child must inherit only the write end; the read end stays this program's alone.
  SetHandleInformation(ler, HANDLE_FLAG_INHERIT, 0);
  HANDLE erro = nullptr;
  // The standard error handle may not be inheritable, so the child gets an inheritable duplicate,
  // closed here after the start.
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &erro, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  HANDLE nada = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &herdavel, OPEN_EXISTING, 0,
                            nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nada;
  si.hStdOutput = escrever;
  si.hStdError = erro;
  std::wstring linha = citado(programa.wstring());
  // CreateProcessW may write into the command line it is given, hence a string of its own rather
  // than a constant.
  for (const auto& a : argumentos) linha += L" " + citado(largo(a));
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(programa.wstring().c_str(), linha.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi);
  // Saved before the CloseHandle calls, which can change the last error.
  const DWORD erroCriar = ok ? 0 : GetLastError();
  // While this program held a write end, reading would never reach the end of the output, even
  // with the child gone.
  CloseHandle(escrever);
  if (erro) CloseHandle(erro);
  if (nada != INVALID_HANDLE_VALUE) CloseHandle(nada);
  if (!ok) {
    CloseHandle(ler);
    throw std::runtime_error("CreateProcessW " + programa.string() + ": error " + std::to_string(erroCriar));
  }
  CloseHandle(pi.hThread);
  processo_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  pid_ = pi.dwProcessId;
  // The FILE takes over the pipe handle, so fclose in the destructor closes it and nothing else
  // may.
  saida_ = _fdopen(_open_osfhandle(reinterpret_cast<std::intptr_t>(ler), _O_RDONLY), "r");
}

Filho::~Filho() {
  if (processo_) matar();
  if (saida_) std::fclose(saida_);
}

int Filho::esperar() {
  if (!processo_) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(processo_);
  WaitForSingleObject(h, INFINITE);
  DWORD codigo = 0;
  GetExitCodeProcess(h, &codigo);
  CloseHandle(h);
  // Zero marks the process as collected: a second esperar gives -1, and the destructor neither
  // kills nor closes again.
  processo_ = 0;
  return static_cast<int>(codigo);
}

void Filho::matar() {
  if (!processo_) return;
  TerminateProcess(reinterpret_cast<HANDLE>(processo_), 137);
  esperar();
}

void Filho::suspender() {
  if (auto f = chamadaNt("NtSuspendProcess")) f(reinterpret_cast<HANDLE>(processo_));
}

void Filho::continuar() {
  if (auto f = chamadaNt("NtResumeProcess")) f(reinterpret_cast<HANDLE>(processo_));
}

ProcessoRegistrado::ProcessoRegistrado(std::int64_t pid, std::initializer_list<std::string_view> programas) {
  if (pid <= 0) return;
  // The rights serve the name query, matar and the waits, in that order. The open handle keeps the
  // id from being reused while the name is checked.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>(pid));
  if (!h) return;
  std::wstring caminho(32768, L'\0');
  DWORD n = static_cast<DWORD>(caminho.size());
  // n goes in as the buffer's size and comes back as the name's length. A wait of zero that times
  // out means the process has not ended.
  const bool dele = QueryFullProcessImageNameW(h, 0, caminho.data(), &n) &&
                    umDeles(std::filesystem::path(caminho.substr(0, n)), programas) &&
                    WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  if (dele)
    processo_ = reinterpret_cast<std::intptr_t>(h);
  else
    CloseHandle(h);
}

ProcessoRegistrado::~ProcessoRegistrado() {
  if (processo_) CloseHandle(reinterpret_cast<HANDLE>(processo_));
}

// The source is emptied so that only one of the two closes the handle.
ProcessoRegistrado::ProcessoRegistrado(ProcessoRegistrado&& o) noexcept : processo_(o.processo_) { o.processo_ = 0; }

bool ProcessoRegistrado::vazio() const { return !processo_; }

bool ProcessoRegistrado::vivo() const {
  return processo_ && WaitForSingleObject(reinterpret_cast<HANDLE>(processo_), 0) == WAIT_TIMEOUT;
}

void ProcessoRegistrado::matar() {
  if (!vivo()) return;
  TerminateProcess(reinterpret_cast<HANDLE>(processo_), 137);
  // TerminateProcess returns before the process is gone, so its end is waited for here, up to
  // 10000 ms.
  WaitForSingleObject(reinterpret_cast<HANDLE>(processo_), 10000);
}

#else

std::filesystem::path estePrograma() { return std::filesystem::read_symlink("/proc/self/exe"); }

Filho::Filho(const std::filesystem::path& programa, const std::vector<std::string>& argumentos) {
  int saida[2];
  if (::pipe(saida) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, saida[1], 1);
  posix_spawn_file_actions_addclose(&fa, saida[0]);
  std::vector<std::string> args{programa.string()};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must be complete by now and outlive the
  // posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Gives the error number as its result, not in errno, and takes programa as a path without
  // searching PATH.
  const int erro = ::posix_spawn(&pid, programa.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(saida[1]);
  if (erro != 0) {
    ::close(saida[0]);
    throw std::runtime_error("posix_spawn " + programa.string());
  }
  pid_ = pid;
  saida_ = ::fdopen(saida[0], "r");
}

Filho::~Filho() {
  if (pid_ > 0) matar();
  if (saida_) std::fclose(saida_);
}

int Filho::esperar() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // A signal handled here can interrupt the wait; only then is it tried again.
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  // Once collected, the id can name another process, so it is forgotten before anything can signal
  // it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Filho::matar() {
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGCONT);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  esperar();
}

// Linux's process descriptors hold a process as a handle does on Windows.
ProcessoRegistrado::ProcessoRegistrado(std::int64_t pid, std::initializer_list<std::string_view> programas) {
  if (pid <= 0) return;
  // Fails when no such process exists, which leaves the object empty.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;
  std::error_code e;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", e).string();
  // Linux adds this to the link of a program whose file was removed, as when it is rebuilt while
  // running; left on, "avelo (deleted)" would not match "avelo".
  const std::string apagado = " (deleted)";
  if (exe.size() > apagado.size() && exe.compare(exe.size() - apagado.size(), apagado.size(), apagado) == 0)
    exe.resize(exe.size() - apagado.size());
  // Set before the check because vivo() reads it; a refusal puts it back to -1.
  pidfd_ = fd;
  // The descriptor was taken before the name was read: still running now,
  // the name was the held process's.
  if (e || !umDeles(exe, programas) || !vivo()) {
    ::close(fd);
    pidfd_ = -1;
  }
}

ProcessoRegistrado::~ProcessoRegistrado() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

ProcessoRegistrado::ProcessoRegistrado(ProcessoRegistrado&& o) noexcept : pidfd_(o.pidfd_) { o.pidfd_ = -1; }

bool ProcessoRegistrado::vazio() const { return pidfd_ < 0; }

bool ProcessoRegistrado::vivo() const {
  if (pidfd_ < 0) return false;
  // A process descriptor turns readable when the process ends, so a poll giving 0 at once means it
  // still runs.
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void ProcessoRegistrado::matar() {
  if (!vivo()) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  pollfd p{pidfd_, POLLIN, 0};
  ::poll(&p, 1, 10000);
}

void Filho::suspender() { ::kill(static_cast<pid_t>(pid_), SIGSTOP); }
void Filho::continuar() { ::kill(static_cast<pid_t>(pid_), SIGCONT); }

#endif

std::string Filho::linha() {
  // fgets takes at most 511 characters, so a longer line comes in pieces over several calls.
  char buf[512] = {};
  if (!saida_ || !std::fgets(buf, sizeof buf, saida_)) return "";
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Filho::resto() {
  std::string s;
  char buf[4096];
  std::size_t n = 0;
  while (saida_ && (n = std::fread(buf, 1, sizeof buf, saida_)) > 0) s.append(buf, n);
  return s;
}

}  // namespace teste
