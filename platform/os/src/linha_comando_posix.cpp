// Starting from a command line: fork and exec, the child reaped by a
// detached thread.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "os/linha_comando.hpp"

extern char** environ;

namespace os {

namespace {

// Joins surrogate pairs and replaces a lone surrogate with U+FFFD, so the output is valid UTF-8
// for whatever input.
std::string utf8(const std::u16string& w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four bytes.
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Yields at least one piece: an empty line, or one starting with a blank, gives an empty program
// name, which iniciarLinhaDeComando refuses.
std::vector<std::string> dividirLinhaDeComando(const std::u16string& linha) {
  std::vector<std::u16string> pecas;
  std::size_t i = 0, n = linha.size();
  // The program's name: up to the next blank, quotes taken off, no escapes.
  {
    std::u16string p;
    bool aspas = false;
    for (; i < n; ++i) {
      char16_t c = linha[i];
      if (c == u'"') {
        aspas = !aspas;
        continue;
      }
      if (!aspas && (c == u' ' || c == u'\t')) break;
      p += c;
    }
    pecas.push_back(p);
  }
  for (;;) {
    while (i < n && (linha[i] == u' ' || linha[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string p;
    bool aspas = false;
    while (i < n) {
      char16_t c = linha[i];
      if (!aspas && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        std::size_t barras = 0;
        while (i < n && linha[i] == u'\\') {
          ++barras;
          ++i;
        }
        // Backslashes are special only before a quote. Three and a quote give one backslash and a
        // literal quote; two and a quote give one backslash, and the quote is left for the next
        // round to open or close quoting.
        if (i < n && linha[i] == u'"') {
          p.append(barras / 2, u'\\');
          if (barras % 2) {
            p += u'"';
            ++i;
          }
        } else {
          p.append(barras, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // A doubled quote inside quotes is one literal quote, and quoting goes on.
        if (aspas && i + 1 < n && linha[i + 1] == u'"') {
          p += u'"';
          i += 2;
          continue;
        }
        aspas = !aspas;
        ++i;
        continue;
      }
      p += c;
      ++i;
    }
    pecas.push_back(p);
  }
  std::vector<std::string> out;
  for (auto& p : pecas) out.push_back(utf8(p));
  return out;
}

// Returns once the exec has succeeded or failed. Success closes the pipe's write end through
// O_CLOEXEC, so the parent reads end of file; failure sends the child's errno. There is no PATH
// search.
bool iniciarLinhaDeComando(const std::u16string& linha, int* erro, int* pidSaida) {
  std::vector<std::string> pecas = dividirLinhaDeComando(linha);
  if (pecas.empty() || pecas[0].empty()) {
    if (erro) *erro = ENOENT;
    return false;
  }
  // Built before the fork, since allocating in the child of a threaded process could hang on a
  // lock held by another thread. The pointers lead into pecas, which must stay unchanged until the
  // exec.
  std::vector<char*> argv;
  for (auto& p : pecas) argv.push_back(p.data());
  argv.push_back(nullptr);
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) {
    if (erro) *erro = errno;
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    if (erro) *erro = errno;
    ::close(tubo[0]);
    ::close(tubo[1]);
    return false;
  }
  if (pid == 0) {
    // Only the standard descriptors and the report pipe (closed by exec).
    if (tubo[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(tubo[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(tubo[1] + 1), ~0u, 0u);
    ::execve(argv[0], argv.data(), environ);
    // Saved first, as write may change errno.
    int e = errno;
    ssize_t w = ::write(tubo[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(tubo[1]);
  // The parent's own write end has to be closed by now, or this read would never see end of file.
  int e = 0;
  ssize_t r;
  do r = ::read(tubo[0], &e, sizeof e);
  while (r < 0 && errno == EINTR);
  ::close(tubo[0]);
  // The exec failed and the child is exiting, so it is reaped here.
  if (r > 0) {
    ::waitpid(pid, nullptr, 0);
    if (erro) *erro = e;
    return false;
  }
  // Without a wait the finished child would stay a zombie; the thread spares the caller from
  // blocking.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  if (pidSaida) *pidSaida = pid;
  return true;
}

}  // namespace os
