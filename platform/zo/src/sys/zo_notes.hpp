// The distributed notification centre's transport: one inbox per observing
// process in the user's notification folder, and a sender that hands one
// datagram to every inbox found there. POSIX: datagram sockets in the
// folder (notes_posix.cpp); Windows: mailslots, each announced by a file in
// the folder (notes_win32.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zo::sys {

// The suffix of an inbox's entry in the folder.
extern const char* const kNoteInboxSuffix;

class NoteInbox {
 public:
  NoteInbox();
  NoteInbox(const NoteInbox&) = delete;
  NoteInbox& operator=(const NoteInbox&) = delete;
  ~NoteInbox();
  // Makes this process's inbox in the folder; false with the reason.
  bool open(const std::string& folder, std::string& why);
  // On the reader thread: hands over each datagram until stop() is called.
  void run(const std::function<void(const char* bytes, std::size_t size)>& deliver);
  // From another thread: run() returns soon after.
  void stop();
  // After run() has returned (or never ran): the inbox and its entry go.
  void close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class NoteSender {
 public:
  NoteSender();
  NoteSender(const NoteSender&) = delete;
  NoteSender& operator=(const NoteSender&) = delete;
  ~NoteSender();
  // One datagram to each inbox of the folder, in order per sender. Entries
  // whose process is gone are removed; an inbox that does not read costs a
  // short wait once, and its deliveries are dropped (logged) until it reads.
  void post(const std::string& folder, const std::string& bytes);
  void closeAll();

 private:
  struct Destination;
  std::map<std::string, std::unique_ptr<Destination>> destinations_;
};

}  // namespace zo::sys
