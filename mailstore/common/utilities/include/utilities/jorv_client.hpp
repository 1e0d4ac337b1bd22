#pragma once
// The mail-store's own system-log client: one line per message into a
// per-user log file shared by the processes of one program (found through
// the registry and a named mutex) and to the debugger output. Configured by
// "<program>.log" or "jorv.log" in the environment (or the same names in the
// registry's Environment keys): "destination=file;Facility=X;Sender=Y".
#include <cstdarg>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "utilities/kt_format.hpp"

class jorvException : public std::exception {
 public:
  explicit jorvException(const std::string& message = "");
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& description() const { return text_; }

 private:
  std::string text_;
};

// A failed formatting call.
class jorvFormatException : public std::exception {
 public:
  const char* what() const noexcept override { return "Jorv: a string formatting function failed\n"; }
};

struct jorvClient {
  std::mutex lock;
  std::string facility = "(unknown facility)";
  std::string sender;
};

struct jorvMessage {
  std::mutex lock;
  std::map<std::string, std::string> values;
};

// A client with sender "KTLog" and the given facility (the log front end's
// text); none when the library cannot be set up (the failure goes to the
// debugger output).
jorvClient* jorvOpenClient(const char* facility);
jorvMessage* jorvNewMessage();
// Formats and writes one line; the level is not used. Raises jorvException
// or jorvFormatException.
void jorvLog(jorvClient* client, jorvMessage* message, int level, const char* format, ...);
void jorvLogV(jorvClient* client, jorvMessage* message, int level, const char* format, va_list args);
void jorvFreeClient(jorvClient* client);
void jorvFreeMessage(jorvMessage* message);
extern "C" void jorv_bogus_stack_trace_entry();

// What the library chose at set-up (for tests and the front end): the
// program name and this process's log file name (empty: no file).
std::string jorvProgramName();
KTWString jorvLogFileName();
