#pragma once
// What the tool's whole runs share, whoever starts the tool: records to
// seed, the contacts runs, and the truth and the handset's store dumped
// and compared with the expected files (SYNCTOOL_WRITE_EXPECTED=1 writes
// them instead).
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sync_support.hpp"

namespace synctest {

// The truth's records of the data class's entities and the handset's
// store, one sorted line each.
std::string dump(World& world, const std::string& dataClass, const std::vector<std::string>& entities);
void compareWithExpected(const std::string& name, const std::string& text);

Ref<zo::ZoMutableDictionary> rec(const zo::ZoConstantString& entity,
                                 std::initializer_list<std::pair<const char*, Ref<ZoObject>>> values);
Ref<zo::ZoMutableDictionary> account(std::initializer_list<std::pair<const char*, Ref<ZoObject>>> values);
Ref<ZoObject> S(const char* s);
Ref<ZoObject> N(long long n);
Ref<ZoObject> L(std::initializer_list<const char*> items);
// A contact of the "Work" group with a picture of that many bytes.
Ref<zo::ZoMutableDictionary> pictured(const char* name, std::size_t bytes);
void setVersion(World& world, const char* dc, int version);

// The contacts entities the handset's client holds beside contacts.
std::vector<std::string> contactEntities();
void seedContacts(World& world, int version);
void contactsRuns(World& world, const std::function<void()>& syncContacts);

}  // namespace synctest
