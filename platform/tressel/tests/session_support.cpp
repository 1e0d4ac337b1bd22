/*
 * Gives the session tests a truth directory of their own, registered clients, and blocking
 * versions of the framework's background calls. A TruthRoot has to exist first, since registration
 * writes its description under TRESSEL_ROOT; then come beginSession, pushes or preparePull, and
 * pullAll with acceptAll. Waiting is done by turning the current run loop until a callback has set
 * a flag or a limit has passed. The truth is also read by a Python script outside the framework,
 * so what was stored can be checked without trusting the code under test.
 */
#include "comando_host.hpp"
#include "session_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"

using namespace zo;

namespace tressel::testing {

TruthRoot::TruthRoot() {
    ::setenv("TRESSEL_ROOT", path().string().c_str(), 1);
    // The manager is shared by the whole process and may still have the truth of an earlier test
    // open. Closing it after the variable is set keeps the next use from going on with the old
    // one.
    HarloManager::sharedManager()->closeTruth();
}

TruthRoot::~TruthRoot() {
    // Runs before the members and bases of this object are destroyed, so the truth is closed while
    // they still exist.
    HarloManager::sharedManager()->closeTruth();
    ::unsetenv("TRESSEL_ROOT");
}

// Needs a living TruthRoot: the path is built from TRESSEL_ROOT, which has no value otherwise. The
// description is written as "<identifier>.plist" in the root and then registered from there.
Ref<HarloClient> registerClient(const std::string& identifier,
                                const std::map<std::string, std::vector<std::string>>& entities,
                                const std::string& displayName) {
    auto described = ZoMutableDictionary::dictionary();
    // Each entity name leads to the array of property names that the client holds of it.
    for (const auto& [entity, props] : entities) described->setObject(names(props), ZoStr(entity));
    auto description = ZoMutableDictionary::dictionary();
    description->setObject(ZoStr(displayName), "DisplayName");
    description->setObject(described, HarloClientEntitiesKey.get());
    auto root = std::filesystem::path(std::getenv("TRESSEL_ROOT"));
    auto path = ZoStr((root / (identifier + ".plist")).string());
    EXPECT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(description, path, ZoPropertyListXMLFormat_v1_0,
                                                                     true));
    return HarloManager::sharedManager()->registerClientWithIdentifier(ZoStr(identifier), path);
}

Ref<ZoArray> names(std::initializer_list<const ZoConstantString*> entities) {
    auto a = ZoMutableArray::array();
    for (const auto* e : entities) a->addObject(e->get());
    return a;
}

Ref<ZoArray> names(const std::vector<std::string>& texts) {
    auto a = ZoMutableArray::array();
    for (const auto& t : texts) a->addObject(ZoStr(t));
    return a;
}

// Turns the run loop in slices of at most 0.05 seconds. The condition is tested before the time,
// so one that already holds succeeds even with a limit of 0.
bool waitFor(const std::function<bool()>& done, double limit) {
    auto end = ZoDate::dateWithTimeIntervalSinceNow(limit);
    while (!done()) {
        if (end->timeIntervalSinceNow() <= 0) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode.get(), 0.05, true);
    }
    return true;
}

Ref<HarloSession> beginSession(HarloClient* client, const ZoArray* entityNames, double limit) {
    // Kept apart from the session, because a refusal is a callback with a null session and must
    // not be taken for a callback that never came.
    bool called = false;
    Ref<HarloSession> session;
    HarloSession::beginSessionInBackgroundWithClient(client, entityNames, [&](HarloClient*, HarloSession* s) {
        called = true;
        session = s;
    });
    EXPECT_TRUE(waitFor([&] { return called; }, limit)) << "no begin callback";
    return session;
}

// Returns whether the callback brought a session; a null one means that the pull was not prepared.
bool preparePull(HarloSession* session, const ZoArray* entityNames, double limit) {
    bool called = false;
    Ref<HarloSession> answered;
    session->prepareToPullChangesInBackgroundForEntityNames(entityNames, [&](HarloClient*, HarloSession* s) {
        called = true;
        answered = s;
    });
    EXPECT_TRUE(waitFor([&] { return called; }, limit)) << "no prepare callback";
    return answered != nullptr;
}

// The condition never holds, so the run loop is turned for the whole time; running out of it is
// the aim here, not a failure.
void turnMainRunLoop(double seconds) { waitFor([] { return false; }, seconds); }

Ref<ZoMutableDictionary> record(const ZoConstantString& entity,
                                std::initializer_list<std::pair<const char*, const char*>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), HarloRecordEntityNameKey.get());
    for (const auto& [k, v] : values) r->setObject(ZoStr(v), ZoStr(k));
    return r;
}

// An empty list of identifiers still sets the relationship, as an empty array, which differs from
// a record without that key.
void setList(ZoMutableDictionary* record, const char* relationship, std::initializer_list<const char*> ids) {
    auto a = ZoMutableArray::array();
    for (const char* id : ids) a->addObject(ZoStr(id));
    record->setObject(a, ZoStr(relationship));
}

// Needs a successful preparePull first. The map is keyed by record identifier, so a second change
// for the same record would replace the first.
std::map<std::string, Ref<HarloChange>> pullAll(HarloSession* session, const ZoArray* entityNames) {
    std::map<std::string, Ref<HarloChange>> out;
    auto e = session->changeEnumeratorForEntityNames(entityNames);
    while (auto c = e->nextObject()) out[c->recordIdentifier()->utf8()] = c;
    return out;
}

void acceptAll(HarloSession* session, const std::map<std::string, Ref<HarloChange>>& changes,
               const std::map<std::string, std::string>& newIdentifiers) {
    for (const auto& [id, c] : changes) {
        // Changes without an entry are accepted under the identifier they came with. The temporary
        // string made for the others lives until the call has returned.
        auto it = newIdentifiers.find(id);
        session->clientAcceptedChangesForRecordWithIdentifier(
            ZoStr(id), nullptr, it == newIdentifiers.end() ? nullptr : ZoStr(it->second).get());
    }
}

std::string text(const ZoObject* o) {
    if (!o) return "<none>";
    if (auto* a = cast<ZoArray>(const_cast<ZoObject*>(o))) {
        std::string t;
        for (const auto& x : *a) t += (t.empty() ? "" : ",") + text(x.get());
        return t;
    }
    return o->description()->utf8();
}

namespace {
// Lines "R <id> <property> <text>" and "M <client> <local> <truth>", tab separated.
const char* const kReader = R"(
import sqlite3, plistlib, sys
con = sqlite3.connect(sys.stdin.read().strip())
def text(v):
    if isinstance(v, list):
        return ','.join(text(x) for x in v)
    if isinstance(v, bool):
        return '1' if v else '0'
    return str(v)
for rid, blob in con.execute('SELECT id, record FROM records ORDER BY rowid'):
    rec = plistlib.loads(blob)
    for k, v in rec.items():
        print('R\t%s\t%s\t%s' % (rid, k, text(v)))
    print('R\t%s\t\t' % rid)
for client, local, truth in con.execute('SELECT client, local, truth FROM mappings'):
    print('M\t%s\t%s\t%s' % (client, local, truth))
)";

// Hands the script the path through its standard input and splits each printed line at the tabs.
std::vector<std::vector<std::string>> readLines(const std::filesystem::path& file) {
    std::string out = teste::rodarPython(kReader, teste::caminhoNoHost(file));
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // Empty fields are kept. The line that closes a record, "R", its identifier and two
            // empty texts, must still give four fields.
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        lines.push_back(std::move(fields));
    }
    return lines;
}
}  // namespace

// Puts the lines together again as one text, so that two states of the truth can be compared as a
// whole.
std::string pythonTruth(const std::filesystem::path& file) {
    std::string out;
    for (const auto& l : readLines(file)) {
        for (size_t i = 0; i < l.size(); ++i) out += (i ? "\t" : "") + l[i];
        out += "\n";
    }
    return out;
}

std::map<std::string, std::map<std::string, std::string>> pythonMappings(const std::filesystem::path& file) {
    std::map<std::string, std::map<std::string, std::string>> out;
    // Client first, then local identifier, leading to the identifier in the truth.
    for (const auto& l : readLines(file))
        if (l.size() == 4 && l[0] == "M") out[l[1]][l[2]] = l[3];
    return out;
}

std::map<std::string, std::map<std::string, std::string>> pythonRecords(const std::filesystem::path& file) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& l : readLines(file)) {
        if (l.size() != 4 || l[0] != "R") continue;
        // Creates the entry even when only the closing line is there, so a record without
        // properties is present with an empty map.
        auto& r = out[l[1]];
        if (!l[2].empty()) r[l[2]] = l[3];
    }
    return out;
}

}  // namespace tressel::testing
