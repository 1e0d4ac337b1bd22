#pragma once
// What the engine's tests share: a private truth root, registered clients,
// sessions begun synchronously (the main run loop turns until the framework
// calls back), and the truth file read back by Python.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pasta_temp.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSession.hpp"

namespace engine_teste {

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

// Writes a client description (entity -> properties held; empty: all) and
// registers the client.
zo::Ref<tressel::HarloClient> registerClient(const std::string& identifier,
                                             const std::map<std::string, std::vector<std::string>>& entities,
                                             const std::string& displayName = "Test client");

zo::Ref<zo::ZoArray> names(const std::vector<std::string>& texts);
std::vector<std::string> strings(const zo::ZoArray* array);
std::string text(const zo::ZoObject* o);

bool waitFor(const std::function<bool()>& done, double limit);
zo::Ref<tressel::HarloSession> beginSession(tressel::HarloClient* client, const zo::ZoArray* entityNames,
                                            double limit = 10);

// Truth identifier -> property -> text of the value, read by Python's
// sqlite3 and plistlib.
std::map<std::string, std::map<std::string, std::string>> pythonRecords(const std::filesystem::path& file);
// Client -> local identifier -> truth identifier.
std::map<std::string, std::map<std::string, std::string>> pythonMappings(const std::filesystem::path& file);

}  // namespace engine_teste
