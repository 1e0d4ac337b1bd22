// A helper process that answers as a test's script says ($KT_SCRIPT, read
// at start), malformed replies too, and writes what it was asked to
// $KT_HELPER_JOURNAL. Script lines:
//   listen-delay MS         wait before listening
//   no-listen               never listen
//   reply PROC STATUS HEX   the next reply to PROC ("-" for an empty body);
//                           the last one given stays
//   exit-on PROC            end at once when PROC arrives, unanswered
// Without a reply line: ping, stop and unload answer empty, load answers 1.
// Stop ends the process after its reply; so does a silence of 45 s (times
// FELTRIX_TIME_SCALE) without pings. Serves only its parent.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/KTRpcRuntime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
  std::uint32_t status = 0;
  std::vector<std::uint8_t> body;
};

std::mutex g_lock;
std::map<std::uint32_t, std::deque<Reply>> g_replies;
std::map<std::uint32_t, bool> g_exitOn;
std::atomic<bool> g_stop{false};
std::atomic<long long> g_lastPing{0};
Clock::time_point g_start = Clock::now();

long long nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count(); }

void journal(const std::string& line) {
  const char* path = std::getenv("KT_HELPER_JOURNAL");
  if (!path) return;
  std::string l = line + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s.empty() ? "-" : s;
}

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> b;
  if (s == "-") return b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

double scale() {
  const char* v = std::getenv("FELTRIX_TIME_SCALE");
  double s = v ? std::atof(v) : 1.0;
  return s > 0 ? s : 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string endpoint = argv[1];
  int parent = getppid();
  journal("start " + std::to_string(getpid()) + " " + std::to_string(parent) + " " + endpoint);
  long long listenDelay = 0;
  bool listen = true;
  if (const char* script = std::getenv("KT_SCRIPT")) {
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string op;
      l >> op;
      if (op == "listen-delay") {
        l >> listenDelay;
      } else if (op == "no-listen") {
        listen = false;
      } else if (op == "reply") {
        std::uint32_t proc, status;
        std::string body;
        l >> proc >> status >> body;
        g_replies[proc].push_back({status, unhex(body)});
      } else if (op == "exit-on") {
        std::uint32_t proc;
        l >> proc;
        g_exitOn[proc] = true;
      }
    }
  }
  const long long timeout = static_cast<long long>(45000 * scale());
  std::this_thread::sleep_for(std::chrono::milliseconds(listenDelay));
  std::unique_ptr<KTRpcServer> server;
  if (listen) {
    int error = 0;
    server = KTRpcServer::listen(
        endpoint, parent, 10,
        [](std::uint32_t proc, KTWireReader& in, KTWireWriter& out) {
          std::vector<std::uint8_t> body;
          while (in.left()) body.push_back(in.u8());
          journal("call " + std::to_string(proc) + " " + std::to_string(nowMs()) + " " + hex(body));
          if (g_exitOn.count(proc)) {
            journal("exit killed");
            std::_Exit(9);
          }
          if (proc == 0) g_lastPing = nowMs();
          Reply r;
          {
            std::lock_guard<std::mutex> g(g_lock);
            auto it = g_replies.find(proc);
            if (it != g_replies.end() && !it->second.empty()) {
              r = it->second.front();
              if (it->second.size() > 1) it->second.pop_front();
            } else if (proc == 2) {
              r.body = {1, 0, 0, 0};
            } else if (proc > 3) {
              r.status = KT_RPC_S_PROCNUM_OUT_OF_RANGE;
            }
          }
          if (proc == 1) g_stop = true;
          if (r.status) throw KTRpcException(r.status);
          out.raw(r.body.data(), r.body.size());
        },
        &error);
    if (!server) {
      journal("listen-failed " + std::to_string(error));
      return 0;
    }
  }
  g_lastPing = nowMs();
  while (!g_stop) {
    if (nowMs() - g_lastPing > timeout) {
      journal("exit ping-timeout");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the stop's reply goes out
  server.reset();
  journal("exit stopped");
  return 0;
}
