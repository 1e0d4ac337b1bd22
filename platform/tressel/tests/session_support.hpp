#pragma once
// What the session tests (and the engine's) share: a private truth root, client descriptions,
// sessions begun and prepared synchronously (the main run loop turns until
// the framework calls back), records built from short tables, and the truth
// file read back by Python's sqlite3 and plistlib.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pasta_temp.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSession.hpp"

namespace tressel::testing {

// Points TRESSEL_ROOT at a fresh folder for the life of the object.
class TruthRoot {
public:
    TruthRoot();
    ~TruthRoot();
    const std::filesystem::path& path() const { return folder_.caminho(); }
    std::filesystem::path file() const { return path() / "truth.db"; }

private:
    teste::PastaTemp folder_;
};

// Writes a client description and registers the client. Entities map to
// the properties held (empty: all).
zo::Ref<HarloClient> registerClient(const std::string& identifier,
                                    const std::map<std::string, std::vector<std::string>>& entities,
                                    const std::string& displayName = "Test client");

zo::Ref<zo::ZoArray> names(std::initializer_list<const zo::ZoConstantString*> entities);
zo::Ref<zo::ZoArray> names(const std::vector<std::string>& texts);

// Turns the main run loop until done() (false when the limit passed first).
bool waitFor(const std::function<bool()>& done, double limit);
// Turns the main run loop until the callback came (or the limit passed).
zo::Ref<HarloSession> beginSession(HarloClient* client, const zo::ZoArray* entityNames, double limit = 10);
// Prepares the pull and waits: true when the framework answered a session.
bool preparePull(HarloSession* session, const zo::ZoArray* entityNames, double limit = 10);
// Runs the main run loop for a while (callbacks that come late or twice).
void turnMainRunLoop(double seconds);

// A record: entity name plus values (texts) and relationships (lists).
zo::Ref<zo::ZoMutableDictionary> record(const zo::ZoConstantString& entity,
                                        std::initializer_list<std::pair<const char*, const char*>> values = {});
void setList(zo::ZoMutableDictionary* record, const char* relationship, std::initializer_list<const char*> ids);

// Every change of the prepared pull, by identifier.
std::map<std::string, zo::Ref<HarloChange>> pullAll(HarloSession* session, const zo::ZoArray* entityNames);
// Accepts every change of the pull (identifier kept, or the map's new one).
void acceptAll(HarloSession* session, const std::map<std::string, zo::Ref<HarloChange>>& changes,
               const std::map<std::string, std::string>& newIdentifiers = {});

std::string text(const zo::ZoObject* o);

// The truth file read by Python: a JSON text of the records (id -> record,
// relationship lists kept), the mappings of each client (client -> local ->
// truth) and the client values.
std::string pythonTruth(const std::filesystem::path& file);
// Client -> local identifier -> truth identifier, read by Python.
std::map<std::string, std::map<std::string, std::string>> pythonMappings(const std::filesystem::path& file);
// Truth identifier -> property -> text of the value, read by Python.
std::map<std::string, std::map<std::string, std::string>> pythonRecords(const std::filesystem::path& file);

}  // namespace tressel::testing
