/*
 * Seeds, runs and checks whole syncs of the tool. Tests build records with rec, account and the
 * short value helpers, put them on the framework's or the device's side of a World, and start the
 * tool through a callback of their own. dump then has a Python script turn the truth file and the
 * handset's state into sorted text, and compareWithExpected holds that text against a stored file.
 * The seeded contacts refer to one another by record id, so pictured and seedContacts must agree
 * on the ids.
 */
#include "dataclass_runs_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "comando_host.hpp"
#include "pasta_temp.hpp"
#include "synctool/DataClassFilter.hpp"
#include "synctool/DataClassHandler.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoData.hpp"

namespace synctest {

using zo::ZoMutableDictionary;
using zo::ZoStr;

// The truth's records of the data class's entities and the handset's store,
// one sorted line each; identifiers as the handset ("dev:") or the other
// client ("fw:") know them, archived values decoded, data as its length.
const char* const kDump = R"(
import datetime, json, plistlib, re, sqlite3, sys
a = json.loads(sys.stdin.read())
fresh = re.compile(r'^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$')
con = sqlite3.connect(a['truth'])
labels = {}
for client, local, truth in con.execute('SELECT client, local, truth FROM mappings ORDER BY client DESC'):
    if client == a['client']:
        labels[truth] = 'dev:' + local
    elif truth not in labels:
        # The other client's own new identifiers are random.
        labels[truth] = 'fw:' + ('new' if fresh.match(local) else local)
def archived(data):
    arch = plistlib.loads(data)
    objs = arch['$objects']
    def res(v):
        return objs[v.data] if isinstance(v, plistlib.UID) else v
    def obj(v):
        v = res(v)
        if not (isinstance(v, dict) and '$class' in v):
            return v
        keys = {k[3:]: v[k] for k in v if k.startswith('ZO.')}
        if set(keys) == {'name'}:
            return res(keys['name'])
        if 'time' in keys and 'timeZone' in keys:
            # A calendar date: its instant in GMT and the zone it keeps.
            t = datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=res(keys['time']))
            return '%s@%s' % (t.isoformat(), obj(keys['timeZone']))
        return '{' + ','.join('%s=%s' % (k, text(obj(keys[k]))) for k in sorted(keys)) + '}'
    return obj(arch['$top']['root'])
def text(v):
    if isinstance(v, bytes):
        return '<%d bytes>' % len(v)
    if isinstance(v, bool):
        return 'YES' if v else 'NO'
    if isinstance(v, int):
        return '#%d' % v
    if isinstance(v, float):
        return ('%.4f' % v).rstrip('0').rstrip('.')
    if isinstance(v, list):
        return '[' + ','.join(text(x) for x in v) + ']'
    if isinstance(v, dict):
        if 'com.ostrel.tressel.archived' in v:
            return archived(v['com.ostrel.tressel.archived'])
        return '{' + ','.join('%s=%s' % (k, text(v[k])) for k in sorted(v)) + '}'
    if hasattr(v, 'isoformat'):
        return v.isoformat()
    if isinstance(v, str):
        return labels.get(v, v)
    return str(v)
ent = 'com.ostrel.tressel.entityname'
lines = []
for rid, blob in con.execute('SELECT id, record FROM records'):
    rec = plistlib.loads(blob)
    if rec.get(ent) not in a['entities']:
        continue
    lines.append('truth %s %s' % (labels.get(rid, 'unmapped'), ' '.join('%s=%s' % (k, text(rec[k])) for k in sorted(rec) if k != ent)))
with open(a['state'], 'rb') as f:
    state = plistlib.load(f)
dc = state['DataClasses'].get(a['dc'], {})
for rid, rec in dc.get('Records', {}).items():
    lines.append('device %s %s' % (rid, ' '.join('%s=%s' % (k, text(rec[k])) for k in sorted(rec) if k != ent)))
lines.sort()
lines.append('received batches %s' % text(dc.get('ReceivedBatches', [])))
print('\n'.join(lines))
)";

// The strings are joined into JSON without escaping, so paths and names must hold no quotes or
// backslashes. The client id selects the mappings labelled "dev:"; a record known just to another
// client gets "fw:", and a random identifier there becomes "fw:new" so that the text is the same
// from run to run. The received batches line is added after the sort and comes last.
std::string dump(World& world, const std::string& dataClass, const std::vector<std::string>& entities) {
    std::string json = "{\"truth\": \"" + teste::caminhoNoHost(world.truthFile()) + "\", \"state\": \"" +
                       teste::caminhoNoHost(world.handset().statePath()) + "\", \"client\": \"com.ostrel.Sorrindel." + world.udid() +
                       "\", \"dc\": \"" + dataClass + "\", \"entities\": [";
    for (size_t i = 0; i < entities.size(); ++i) json += (i ? ", \"" : "\"") + entities[i] + "\"";
    json += "]}";
    return teste::rodarPython(kDump, json);
}

// Write mode makes no comparison, so a run with SYNCTOOL_WRITE_EXPECTED=1 passes whatever the text
// is. The value is judged by its first character; empty or unset compares.
void compareWithExpected(const std::string& name, const std::string& text) {
    auto path = std::filesystem::path(SYNCTOOL_EXPECTED_DIR) / (name + ".txt");
    if (const char* w = std::getenv("SYNCTOOL_WRITE_EXPECTED"); w && *w == '1') {
        // Binary mode keeps line ends as they are, so the file holds the exact text.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, teste::lerArquivo(path)) << "expected file " << path;
}

// A null value leaves its field out of the record, so callers can pass optional fields in place.
// The entity name has to be there because the dump picks the truth's records by it.
Ref<ZoMutableDictionary> rec(const zo::ZoConstantString& entity,
                             std::initializer_list<std::pair<const char*, Ref<ZoObject>>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(entity.get(), tressel::HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values)
        if (v) r->setObject(v, ZoStr(k));
    return r;
}
Ref<ZoMutableDictionary> account(std::initializer_list<std::pair<const char*, Ref<ZoObject>>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(ZoStr("com.ostrel.mail.Account"), tressel::HarloRecordEntityNameKey.get());
    for (auto& [k, v] : values)
        if (v) r->setObject(v, ZoStr(k));
    return r;
}
// S, N and L return plain object references so that strings, numbers and lists can be mixed in one
// initializer list.
Ref<ZoObject> S(const char* s) { return ZoStr(s); }
Ref<ZoObject> N(long long n) { return ZoNumber::numberWithLongLong(n); }
Ref<ZoObject> L(std::initializer_list<const char*> items) {
    auto a = zo::ZoMutableArray::array();
    for (auto* i : items) a->addObject(ZoStr(i));
    return a;
}

// The group id "gW" is the one seedContacts gives the "Work" group. The dump shows a picture by
// its length, so the size is enough to recognise it.
Ref<ZoMutableDictionary> pictured(const char* name, size_t bytes) {
    auto c = contact(name);
    c->setObject(zo::ZoMutableData::dataWithLength(bytes), "image");
    c->setObject(L({"gW"}), "parent groups");
    return c;
}

// Overwrites the version in the handset's stored state, so it has to come before the sync that is
// meant to see it.
void setVersion(World& world, const char* dc, int version) {
    world.editDevice([&](ZoMutableDictionary* state) {
        wrtest::dataClass(state, dc)->setObject(ZoNumber::numberWithInt(version), ZoStr("Version"));
    });
}

// The contact entity is not in the list: tests build the World from these names and append the
// contact entity afterwards, for the dump.
std::vector<std::string> contactEntities() {
    return {tressel::HarloEntity_Contacts_Group.utf8(), tressel::HarloEntity_Contacts_URL.utf8(),
            tressel::HarloEntity_Contacts_IM.utf8()};
}

// The framework: a "Work" group whose pictures come to just over 4,000,000
// bytes with the second contact, and a contact outside it; the device: a
// groupless contact with a URL of a non-ASCII host and a "skype" IM; the
// group filter holds "Work".
void seedContacts(World& world, int version) {
    setVersion(world, kContacts, version);
    auto filter = DataClassFilter::createFilterWithDataClassName(
        ZoStr(kContacts), cast<ZoArray>(L({"com.ostrel.contacts.Group", "com.ostrel.contacts.Contact"})),
        ZoDictionary::dictionaryWithObjectForKey(L({"Work"}), ContactsFilterGroupsKey.get()));
    world.client()->setFilters(ZoArray::arrayWithObject(filter));
    auto work = rec(tressel::HarloEntity_Contacts_Group, {{"name", S("Work")}, {"members", L({"p1", "p2", "p3"})}});
    // 3,000,000 + 1,000,001 = 4,000,001 bytes with p2, one above 4,000,000; p3 adds 10 more.
    // "lone" is not among the members of "Work", so the filter has something to hold back.
    world.frameworkEdit({{"gW", work}, {"p1", pictured("Big", 3000000)}, {"p2", pictured("Bigger", 1000001)},
                         {"p3", pictured("Small", 10)}, {"lone", contact("Outside")}});
    auto mine = contact("Mine");
    // These ids must match the records added below, whose "contact" fields point back to dc1.
    mine->setObject(L({"du1"}), "URLs");
    mine->setObject(L({"di1"}), "IMs");
    world.deviceEdit(kContacts, "dc1", mine);
    world.deviceEdit(kContacts, "du1",
                     rec(tressel::HarloEntity_Contacts_URL, {{"value", S("http://bücher.example/")}, {"contact", L({"dc1"})}}));
    world.deviceEdit(kContacts, "di1",
                     rec(tressel::HarloEntity_Contacts_IM,
                         {{"service", S("skype")}, {"value", S("mine.skype")}, {"contact", L({"dc1"})}}));
}

// The first run, then the framework renames a pictured contact (its
// picture unchanged) and the device adds a groupless contact, and the
// second, fast run.
void contactsRuns(World& world, const std::function<void()>& syncContacts) {
    syncContacts();
    // Built with the same 10 bytes as in seedContacts, so that the last name changes and the
    // picture does not.
    auto renamed = pictured("Small", 10);
    renamed->setObject(ZoStr("Smaller"), "last name");
    world.frameworkEdit({{"p3", renamed}});
    world.deviceEdit(kContacts, "dc2", contact("Mine too"));
    syncContacts();
}

}  // namespace synctest
