/*
 * Filters messages by level and passes those that remain to a jorv client under a facility name. A
 * lower number is more severe, and a message goes out when its level is not above the shared
 * threshold. The facility comes from a caller or, failing that, from the executable's name once a
 * message gets past the filter. One mutex guards threshold and facility and is released before the
 * client is opened.
 */
#include "common/KTLog.hpp"

#include <cstdarg>
#include <mutex>
#include <optional>

#include "os/ambiente.hpp"
#include "utilities/jorv_client.hpp"

namespace {

std::mutex g_lock;
int g_threshold = KTLogLevelInfo;
std::optional<std::string> g_facility;

// Doubles percent signs because the text becomes part of a printf-style format: "50%.cpp" turns
// into "50%%.cpp".
std::string escapePercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string lastComponent(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  std::size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

std::string KTHostExecutableBaseName() {
  int e = 0;
  std::string name = lastComponent(os::caminhoExecutavel(&e));
  std::size_t dot = name.rfind('.');
  // Cuts the last extension but keeps a leading dot: "a.b.exe" gives "a.b", while ".tool" stays
  // whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

void KTLogSetThreshold(int level) {
  std::lock_guard<std::mutex> g(g_lock);
  g_threshold = level;
}

int KTLogThreshold() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_threshold;
}

void KTLogSetFacility(const std::string& text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_facility = text;
}

void KTLogFreeFacility() {
  std::lock_guard<std::mutex> g(g_lock);
  g_facility.reset();
}

bool KTLogHasFacility() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_facility.has_value();
}

std::string KTLogFacility() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_facility.value_or("");
}

void KTLog(const char* sourceFile, int line, const char* function, int level, const char* format, ...) {
  std::string facility;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (level > g_threshold) return;
    if (!g_facility) g_facility = KTHostExecutableBaseName();
    // Copied so the name can be used after the lock is gone.
    facility = *g_facility;
  }
  if (!format) return;
  static const char* const names[] = {"Error", "Warning", "Info", "Debug"};
  std::string full;
  if (level == KTLogLevelDebug) {
    full = "|" + escapePercent(lastComponent(sourceFile ? sourceFile : "")) + ":" + std::to_string(line) + " " +
           escapePercent(function ? function : "") + "|Debug| " + format;
  } else {
    full = std::string("|") + (level >= 0 && level <= 3 ? names[level] : "????") + "| " + format;
  }
  jorvClient* client = jorvOpenClient(facility.c_str());
  jorvMessage* message = client ? jorvNewMessage() : nullptr;
  if (client && message) {
    va_list ap;
    va_start(ap, format);
    // Catching here lets va_end and both frees run even when the client throws.
    try {
      jorvLogV(client, message, level, full.c_str(), ap);
    } catch (const std::exception& e) {
      os::saidaDepurador(e.what());
    } catch (...) {
    }
    va_end(ap);
  }
  jorvFreeMessage(message);
  jorvFreeClient(client);
}
