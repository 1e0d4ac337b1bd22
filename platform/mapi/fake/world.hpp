#pragma once
// The fake MAPI's content: profiles, stores of folders and messages, an
// address book, named properties and the account manager's accounts, read
// from a JSON fixture and written back as a JSON dump. Every item has a stable key
// (the fixture's, or "n<number>" in creation order), so entry IDs are the
// same in every process that runs the same calls.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mapi/mapix.hpp"
#include "mapi/olk.hpp"

namespace fakemapi {

using Bytes = std::vector<std::uint8_t>;

// One property value, owned.
struct Val {
  ULONG type = PT_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string a;
  std::u16string w;
  Bytes b;
  GUID g{};
  std::vector<std::int64_t> mi;
  std::vector<double> md;
  std::vector<std::string> ma;
  std::vector<std::u16string> mw;
  std::vector<Bytes> mb;
  std::vector<GUID> mg;
};
using Props = std::map<ULONG, Val>;

// The value of a MAPI property, and back into a MAPI value whose variable
// parts are chained to root with MAPIAllocateMore.
Val fromProp(const SPropValue& p);
void toProp(ULONG tag, const Val& v, SPropValue& out, void* root);
void errorProp(ULONG tag, SPropValue& out);  // PT_ERROR, "not found"

std::u16string wide(const std::string& utf8);
std::string narrow(const std::u16string& utf16);

struct Message;
struct Attach {
  ULONG number = 0;
  Props props;
  std::shared_ptr<Message> embedded;
};

struct Message {
  std::string key;
  Props props;
  std::vector<std::shared_ptr<Attach>> attachments;
  ULONG nextAttach = 0;
  std::vector<Props> recipients;
  bool saved = true;
};

struct Store;
struct Folder {
  std::string key;
  Props props;
  std::vector<std::shared_ptr<Folder>> folders;
  std::vector<std::shared_ptr<Message>> messages;
  Folder* parent = nullptr;
  Store* store = nullptr;
  std::vector<std::shared_ptr<Message>> savedMessages() const;
};

struct Store {
  std::string key;
  Props props;
  bool isDefault = false;
  std::shared_ptr<Folder> root;
  std::map<std::u16string, std::string> receive;  // message class -> folder key
};

struct AddressEntry {
  std::string key;
  Props props;
};

struct AccountValue {
  DWORD type = PT_LONG;
  DWORD dw = 0;
  std::u16string text;
  Bytes bytes;
};
using AccountProps = std::map<ULONG, AccountValue>;

struct NamedProperty {
  GUID set{};
  ULONG kind = MNID_ID;
  LONG id = 0;
  std::u16string name;
};

struct World {
  struct Profile {
    std::u16string name;
    bool isDefault = false;
  };
  std::vector<Profile> profiles;
  std::vector<std::shared_ptr<Store>> stores;
  std::vector<std::shared_ptr<AddressEntry>> addressBook;
  std::vector<std::shared_ptr<AccountProps>> accounts;
  std::vector<NamedProperty> named;  // property ID 0x8000 + index
  std::uint64_t created = 0;

  std::string newKey() { return "n" + std::to_string(++created); }
  std::shared_ptr<Folder> findFolder(const std::string& key, Store** store = nullptr);
  std::shared_ptr<Message> findMessage(const std::string& key, Folder** folder = nullptr);
};

// The world while MAPI is initialised (null otherwise).
World* world();
void loadWorld();     // from the fixture named in the registry; empty without one
void unloadWorld();   // writes the dump named in the registry, then forgets the world

// Entry IDs: four flag bytes, "FAKE", a kind letter, ":" and the key.
Bytes entryId(char kind, const std::string& key);
bool parseEntryId(ULONG cb, const ENTRYID* entry, char* kind, std::string* key);

// Live COM objects, for the dump.
struct Live {
  std::string kind;
  std::string key;
  virtual ULONG count() const = 0;
  Live(std::string k, std::string key);
  virtual ~Live();
};

// Account buffers handed out and not yet given back.
void* accountAlloc(std::size_t n);
bool accountFree(void* block);

}  // namespace fakemapi
