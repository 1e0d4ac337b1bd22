// The fake MAPI stub ("mapistub.dll", "mapi32.dll"): FGetComponentPath
// answers from its own values in the registry stand-in,
// HKLM\Software\Ostrel\FakeMapi\<module>\<component>, one value per
// qualifier (the default value for none).
#include <string>
#include <vector>

#include "journal.hpp"
#include "mapi/mapi.hpp"
#include "registry/registry.hpp"

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Tells our stub from the system's of the same name.
FAKE_EXPORT int FakeMapiMarker() { return 1; }

#ifndef FAKE_STUB_WITHOUT_LOOKUP
namespace {

// Widens byte by byte without decoding, so only ASCII text is sure to keep its meaning. The
// unsigned type prevents sign extension.
registry::WString wide(const std::string& s) {
  registry::WString w;
  for (unsigned char c : s) w += static_cast<registry::WChar>(c);
  return w;
}

}  // namespace

FAKE_EXPORT BOOL FGetComponentPath(const char* component, char* qualifier,
                                                                        char* path, DWORD cch, BOOL install) {
  std::string q = qualifier ? qualifier : "";
  // Journalled before the arguments are checked, so refused calls leave a line too. The install
  // flag has no other effect.
  fakemapi::journal(FAKE_STUB_NAME, std::string("FGetComponentPath ") + (component ? component : "(null)") + " " +
                                        (q.empty() ? "-" : q) + (install ? " install" : ""));
  if (!component || !path || cch == 0) return 0;
  registry::Key key = nullptr;
  registry::WString sub = wide(std::string("Software\\Ostrel\\FakeMapi\\") + FAKE_STUB_NAME + "\\" + component);
  if (registry::openKey(registry::localMachine(), sub.c_str(), &key) != registry::kSuccess) return 0;
  std::vector<registry::WChar> buf(1024, 0);
  // The size is in bytes and leaves out the last of the 1024 elements, which stays zero as a
  // terminator.
  std::uint32_t type = 0, size = static_cast<std::uint32_t>((buf.size() - 1) * sizeof(registry::WChar));
  registry::WString name = wide(q);
  registry::Status s = registry::queryValue(key, q.empty() ? nullptr : name.c_str(), &type, buf.data(), &size);
  // Closed before the result is judged, so no later return can leak the key.
  registry::closeKey(key);
  if (s != registry::kSuccess || type != registry::kTypeString) return 0;
  std::string answer;
  // The byte count is turned into characters, and the loop also stops at a stored terminator.
  // Characters outside ASCII become "?".
  for (std::size_t i = 0; i < size / sizeof(registry::WChar) && buf[i]; ++i)
    answer += static_cast<char>(buf[i] < 0x80 ? buf[i] : '?');
  // The terminator must fit as well: an answer of 10 characters needs cch of at least 11.
  // Otherwise the call fails and path is left untouched, never cut short.
  if (answer.empty() || answer.size() + 1 > cch) return 0;
  answer.copy(path, answer.size());
  path[answer.size()] = 0;
  return 1;
}
#endif
