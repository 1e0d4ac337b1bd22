#pragma once
// Sync plans and the framework-wide settings in the truth file, so every
// process of the user sees the same. A session is a running plan from its
// begin to its end; a one-shot group is a pending plan until each of its
// clients began a session.
#include <cstdint>
#include <string>

#include "HarloDatabase.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoString.hpp"

namespace tressel::plans {

// The tables of plans and settings (made on first use).
void ensureTables(db::Database& database);

zo::Ref<zo::ZoObject> setting(db::Database& database, const char* key);
void setSetting(db::Database& database, const char* key, const zo::ZoObject* value);
bool syncEnabled(db::Database& database);

void sessionBegan(db::Database& database, const zo::ZoString* client, const std::string& token,
                  const zo::ZoArray* entityNames);
// Ends the plan of the session (if any) and posts its end.
void sessionEnded(db::Database& database, const std::string& token, const zo::ZoString* status);

// Begins in flight in this process, so a later cancel reaches them.
std::uint64_t beginStarted(const zo::ZoString* client);
bool beginCancelled(const zo::ZoString* client, std::uint64_t generation);
void cancelBegins(const zo::ZoString* client);

}  // namespace tressel::plans
