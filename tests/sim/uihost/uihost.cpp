// A stand-in for the outside sync UI host: loads TresselUI at run time,
// takes its UI manager, registers the two callbacks and answers as its
// script says, all while its run loop turns.
//
//   syncui_uihost SCRIPT.plist
//
// Script keys: "Library" (the library's path), "Out" (folder for what it
// gets, each dictionary an XML plist), "Log" (its standard error goes
// there), "Register" (register the callbacks; default yes), "Answers" (one
// boolean per alert; no when they run out), "ConflictsGate" (a file each
// conflicts callback waits for, turning the run loop), "Rounds" (one
// dictionary per conflicts callback: "Winners", client identifiers paired
// with the summary's identifiers from "Start" (default 0), "Pair" how many identifiers to pair
// them with when not as many, "SyncTimes" how often to call
// syncConflictSelections, default 1).
//
// Prints "ready" (or "no manager", then ends with 0), "alert N yes|no",
// "conflicts N done".
#include <cstdio>
#include <filesystem>
#include <string>

#include "os/modulo.hpp"

#include "syncui/HarloUIManager.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"

using namespace zo;
using syncui::HarloUIManaging;

namespace {

HarloUIManaging* gManager = nullptr;
Ref<ZoDictionary> gScript;
std::string gOut;
int gAlerts = 0;
int gRounds = 0;
Ref<ZoArray> gFirstIdentifiers;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void write(const std::string& name, ZoObject* plist) {
    const std::string path = gOut + "/" + name;
    const std::string temporary = path + ".tmp";
    if (!plist || !ZoPropertyListSerialization::writePropertyListToFile(plist, ZoStr(temporary), ZoPropertyListXMLFormat_v1_0, false)) {
        say("cannot write " + name);
        return;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
}

ZoArray* scriptArray(const char* key) { return cast<ZoArray>(gScript->objectForKey(key)); }

bool onAlert(ZoDictionary* alert) {
    ++gAlerts;
    const std::string n = std::to_string(gAlerts);
    write("alert-" + n + ".plist", alert);
    // The details of every changed record, and of one nobody knows.
    auto ids = ZoMutableArray::array();
    if (auto* changes = cast<ZoDictionary>(alert->objectForKey("QVRChanges")))
        for (const auto& e : changes->entries())
            if (auto* summary = cast<ZoDictionary>(e.value.get()))
                if (auto* list = cast<ZoArray>(summary->objectForKey("QVRChangeIdentifiers"))) ids->addObjectsFromArray(list);
    ids->addObject(ZoStr("no-such-record"));
    write("details-" + n + ".plist", gManager->dcaChangeInformationForIdentifiers(ids));
    auto* answers = scriptArray("Answers");
    auto* answer = answers && ZoUInteger(gAlerts) <= answers->count() ? cast<ZoNumber>(answers->objectAtIndex(gAlerts - 1)) : nullptr;
    const bool yes = answer && answer->boolValue();
    say("alert " + n + (yes ? " yes" : " no"));
    return yes;
}

void onConflicts() {
    ++gRounds;
    const std::string n = std::to_string(gRounds);
    if (auto* gate = cast<ZoString>(gScript->objectForKey("ConflictsGate"))) {
        say("conflicts " + n + " waiting");
        std::error_code ec;
        while (!std::filesystem::exists(gate->utf8(), ec))
            ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, false);
    }
    Ref<ZoDictionary> summary = gManager->conflictInformation();
    write("conflicts-" + n + ".plist", summary);
    auto* ids = cast<ZoArray>(summary->objectForKey("QVRChangeIdentifiers"));
    write("versions-" + n + ".plist", gManager->conflictInformationForIdentifiers(ids));
    if (gFirstIdentifiers) write("stale-" + n + ".plist", gManager->conflictInformationForIdentifiers(gFirstIdentifiers));
    else gFirstIdentifiers = ids;
    auto* rounds = scriptArray("Rounds");
    auto* round = rounds && ZoUInteger(gRounds) <= rounds->count() ? cast<ZoDictionary>(rounds->objectAtIndex(gRounds - 1)) : nullptr;
    if (round) {
        auto* winners = cast<ZoArray>(round->objectForKey("Winners"));
        auto* pair = cast<ZoNumber>(round->objectForKey("Pair"));
        auto* start = cast<ZoNumber>(round->objectForKey("Start"));
        const ZoUInteger count = pair ? pair->unsignedLongLongValue() : (winners ? winners->count() : 0);
        const ZoUInteger first = start ? start->unsignedLongLongValue() : 0;
        auto chosen = ZoMutableArray::array();
        for (ZoUInteger i = first; ids && i < first + count && i < ids->count(); ++i) chosen->addObject(ids->objectAtIndex(i));
        gManager->setConflictWinners(winners ? winners : ZoArray::array().get(), chosen);
        auto* times = cast<ZoNumber>(round->objectForKey("SyncTimes"));
        for (long long i = 0; i < (times ? times->longLongValue() : 1); ++i) gManager->syncConflictSelections();
    }
    say("conflicts " + n + " done");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Ref<ZoObject> script = ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(argv[1]), ZoPropertyListImmutable);
    gScript = cast<ZoDictionary>(script.get());
    if (!gScript) return 2;
    auto* library = cast<ZoString>(gScript->objectForKey("Library"));
    auto* out = cast<ZoString>(gScript->objectForKey("Out"));
    if (!library || !out) return 2;
    gOut = out->utf8();
    if (auto* log = cast<ZoString>(gScript->objectForKey("Log"))) {
        if (!std::freopen(log->utf8().c_str(), "a", stderr)) return 3;
        // Each line there at once, as on a terminal: the test reads it while
        // the host runs.
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
    // Loaded for good: its classes stay registered with the runtime (held
    // where the leak checker sees it kept on purpose).
    int error = 0;
    static os::Modulo* handle = os::carregarModulo(library->utf8(), &error);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: error %d\n", library->utf8().c_str(), error);
        return 3;
    }
    using Shared = HarloUIManaging* (*)();
    auto shared = reinterpret_cast<Shared>(os::procurarFuncao(handle, syncui::kSharedUIManagerSymbol));
    if (!shared) return 3;
    gManager = shared();
    if (!gManager) {
        say("no manager");
        return 0;
    }
    auto* registerCallbacks = cast<ZoNumber>(gScript->objectForKey("Register"));
    if (!registerCallbacks || registerCallbacks->boolValue()) gManager->registerDCACallback(onAlert, onConflicts);
    // Details before any alert: none.
    write("early-details.plist", gManager->dcaChangeInformationForIdentifiers(ZoArray::arrayWithObject(ZoStr("c1"))));
    say("ready");
    for (;;) ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 1, false);
}
