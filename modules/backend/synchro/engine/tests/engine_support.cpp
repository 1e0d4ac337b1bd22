#include "engine_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using namespace tressel;

namespace engine_teste {

TruthRoot::TruthRoot() {
    ::setenv("TRESSEL_ROOT", path().c_str(), 1);
    HarloManager::sharedManager()->closeTruth();
}

TruthRoot::~TruthRoot() {
    HarloManager::sharedManager()->closeTruth();
    ::unsetenv("TRESSEL_ROOT");
}

Ref<HarloClient> registerClient(const std::string& identifier,
                                const std::map<std::string, std::vector<std::string>>& entities,
                                const std::string& displayName) {
    auto described = ZoMutableDictionary::dictionary();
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

Ref<ZoArray> names(const std::vector<std::string>& texts) {
    auto a = ZoMutableArray::array();
    for (const auto& t : texts) a->addObject(ZoStr(t));
    return a;
}

std::vector<std::string> strings(const ZoArray* array) {
    std::vector<std::string> out;
    if (array)
        for (const auto& o : *array) out.push_back(text(o.get()));
    return out;
}

std::string text(const ZoObject* o) { return o ? o->description()->utf8() : "<none>"; }

bool waitFor(const std::function<bool()>& done, double limit) {
    auto end = ZoDate::dateWithTimeIntervalSinceNow(limit);
    while (!done()) {
        if (end->timeIntervalSinceNow() <= 0) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode.get(), 0.05, true);
    }
    return true;
}

Ref<HarloSession> beginSession(HarloClient* client, const ZoArray* entityNames, double limit) {
    bool called = false;
    Ref<HarloSession> session;
    HarloSession::beginSessionInBackgroundWithClient(client, entityNames, [&](HarloClient*, HarloSession* s) {
        called = true;
        session = s;
    });
    EXPECT_TRUE(waitFor([&] { return called; }, limit)) << "no begin callback";
    return session;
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

std::vector<std::vector<std::string>> readLines(const std::filesystem::path& file) {
    std::string out = teste::rodarPython(kReader, file.string());
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        lines.push_back(std::move(fields));
    }
    return lines;
}
}  // namespace

std::map<std::string, std::map<std::string, std::string>> pythonRecords(const std::filesystem::path& file) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& l : readLines(file)) {
        if (l.size() != 4 || l[0] != "R") continue;
        auto& r = out[l[1]];
        if (!l[2].empty()) r[l[2]] = l[3];
    }
    return out;
}

std::map<std::string, std::map<std::string, std::string>> pythonMappings(const std::filesystem::path& file) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& l : readLines(file))
        if (l.size() == 4 && l[0] == "M") out[l[1]][l[2]] = l[3];
    return out;
}

}  // namespace engine_teste
