/*
 * Plays a phone for the sync engine: a transport that answers from a Scenario and a table of
 * records per data class, and can fail, misbehave or end the process at a chosen step. Records are
 * copied from the scenario into live tables, which sending changes and which, given a folder, are
 * saved to one file per class. A sync opens, fetches, sends, ends the update and closes; the
 * answers to sent records reach the delegate at once, from another thread or at the end of the
 * update. The change lists stay in the scenario until a close without failure clears them.
 */
#include "simphone/SimPhone.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine/QLOSyncParserService.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace simphone {

ZO_DEFINE_CLASS(SimTransport, engine::SyncTransport)

namespace {

// The text also serves as a map key, so a null data class or identifier ends up under "(none)"
// instead of crashing.
std::string s(const ZoString* t) { return t ? t->utf8() : "(none)"; }

// Failures of the transport itself use this domain; deliver reports refused records in the sync
// domain instead.
Ref<ZoError> simError(int code) {
    return ZoError::errorWithDomain(ZoStr("SimPhoneErrorDomain"), code, nullptr);
}

Ref<ZoData> bytesOf(const std::string& text) { return ZoData::dataWithBytes(text.data(), text.size()); }

std::string textOf(ZoObject* o) {
    auto* d = cast<ZoData>(o);
    return d ? std::string(reinterpret_cast<const char*>(d->bytes()), d->length()) : std::string();
}

std::set<std::string> stringSet(ZoObject* o) {
    std::set<std::string> out;
    // Anything but an array gives an empty set; elements that are not strings are skipped and
    // duplicates fold into one.
    if (auto* a = cast<ZoArray>(o))
        for (const auto& v : *a)
            if (auto* t = cast<ZoString>(v.get())) out.insert(t->utf8());
    return out;
}

int intOf(ZoObject* o) {
    // A missing or non-numeric value reads as 0, so an absent switch in a scenario means off.
    if (auto* n = cast<ZoNumber>(o)) return static_cast<int>(n->integerValue());
    return 0;
}

// One line per record, "<index>\t<text with \n and \t escaped>".
std::string escape(const std::string& text) {
    std::string out;
    // The backslash is escaped as well, or unescape could not tell a written one from an escape. A
    // line end of CR and LF becomes four characters, which keeps a whole vCard on one line.
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        // A character without a special meaning stands for itself, which turns a doubled backslash
        // back into one.
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

}  // namespace

Scenario Scenario::fromPropertyList(const ZoDictionary* p) {
    Scenario sc;
    // No property list gives the default scenario.
    if (!p) return sc;
    if (auto* a = cast<ZoArray>(p->objectForKey(ZoStr("dataClasses")))) {
        // A given list replaces the default classes and does not add to them; an empty one leaves
        // no class.
        sc.dataClasses.clear();
        for (const auto& v : *a)
            if (auto* t = cast<ZoString>(v.get())) sc.dataClasses.push_back(t->utf8());
    }
    sc.noDataClassList = intOf(p->objectForKey(ZoStr("noDataClassList"))) != 0;
    if (auto* e = cast<ZoDictionary>(p->objectForKey(ZoStr("errors")))) {
        auto keys = e->allKeys();
        // Maps a step name as used by fails ("open", "fetch", "send" and so on) to its error code.
        // A code of 0 is kept and still makes the step fail, without an error.
        for (const auto& k : *keys) sc.errors[s(cast<ZoString>(k.get()))] = intOf(e->objectForKey(k.get()));
    }
    sc.fetchBatches = intOf(p->objectForKey(ZoStr("fetchBatches")));
    sc.optional = stringSet(p->objectForKey(ZoStr("optional")));
    sc.mingleError = intOf(p->objectForKey(ZoStr("mingleError")));
    if (auto* t = cast<ZoString>(p->objectForKey(ZoStr("acks")))) sc.acks = t->utf8();
    sc.renumber = intOf(p->objectForKey(ZoStr("renumber"))) != 0;
    sc.modificationAsNew = intOf(p->objectForKey(ZoStr("modificationAsNew"))) != 0;
    sc.hostile = stringSet(p->objectForKey(ZoStr("hostile")));
    sc.killAtStep = intOf(p->objectForKey(ZoStr("killAtStep")));
    if (auto* t = cast<ZoString>(p->objectForKey(ZoStr("killAtStepNamed")))) sc.killAtStepNamed = t->utf8();
    // Zero or an absent key keeps the default occurrence.
    if (int n = intOf(p->objectForKey(ZoStr("killAtStepOccurrence")))) sc.killAtStepOccurrence = n;
    if (auto* r = cast<ZoDictionary>(p->objectForKey(ZoStr("refuseContaining")))) {
        auto keys = r->allKeys();
        for (const auto& k : *keys) sc.refuseContaining[s(cast<ZoString>(k.get()))] = intOf(r->objectForKey(k.get()));
    }
    sc.progress = intOf(p->objectForKey(ZoStr("progress"))) != 0;
    if (auto* t = cast<ZoString>(p->objectForKey(ZoStr("status")))) sc.status = t->utf8();
    if (auto* c = cast<ZoDictionary>(p->objectForKey(ZoStr("classes")))) {
        auto names = c->allKeys();
        for (const auto& k : *names) {
            auto* d = cast<ZoDictionary>(c->objectForKey(k.get()));
            // A class whose entry is not a dictionary is left out, not added empty.
            if (!d) continue;
            DataClassScript dc;
            if (auto* r = cast<ZoDictionary>(d->objectForKey(ZoStr("records")))) {
                auto ids = r->allKeys();
                for (const auto& i : *ids) {
                    auto* v = r->objectForKey(i.get());
                    // A record may be written as a string or as data; any other type gives an
                    // empty text.
                    dc.records[s(cast<ZoString>(i.get()))] =
                        cast<ZoString>(v) ? cast<ZoString>(v)->utf8() : textOf(v);
                }
            }
            dc.added = stringSet(d->objectForKey(ZoStr("added")));
            dc.modified = stringSet(d->objectForKey(ZoStr("modified")));
            dc.deleted = stringSet(d->objectForKey(ZoStr("deleted")));
            if (auto* r = cast<ZoDictionary>(d->objectForKey(ZoStr("refusals")))) {
                auto ids = r->allKeys();
                for (const auto& i : *ids) dc.refusals[s(cast<ZoString>(i.get()))] = intOf(r->objectForKey(i.get()));
            }
            dc.slow = intOf(d->objectForKey(ZoStr("slow"))) != 0;
            dc.reset = intOf(d->objectForKey(ZoStr("reset"))) != 0;
            sc.classes[s(cast<ZoString>(k.get()))] = dc;
        }
    }
    return sc;
}

// ---- History logger ----

void SimHistoryLogger::openConnection() { entries.push_back("openConnection"); }
void SimHistoryLogger::closeConnection() { entries.push_back("closeConnection"); }
void SimHistoryLogger::deviceSlowSyncForDataClass(const ZoString* dc) { entries.push_back("deviceSlowSync " + s(dc)); }
void SimHistoryLogger::kelvSlowSyncForDataClass(const ZoString* dc) { entries.push_back("kelvSlowSync " + s(dc)); }
void SimHistoryLogger::kelvResetSyncForDataClass(const ZoString* dc) { entries.push_back("kelvResetSync " + s(dc)); }
void SimHistoryLogger::deviceResetSyncForDataClass(const ZoString* dc) {
    entries.push_back("deviceResetSync " + s(dc));
}
void SimHistoryLogger::parseForDeviceDataClass(const ZoString* dc, const ZoString* i, ZoData*, ZoDictionary*,
                                               ZoObject*) {
    entries.push_back("parse " + s(dc) + " " + s(i));
}
void SimHistoryLogger::phoneDeleteForDeviceDataClass(const ZoString* dc, const ZoString* i) {
    entries.push_back("phoneDelete " + s(dc) + " " + s(i));
}
void SimHistoryLogger::addedForDeviceDataClass(const ZoString* dc, const ZoString* i, ZoData*, ZoDictionary*,
                                               ZoObject*) {
    entries.push_back("added " + s(dc) + " " + s(i));
}
void SimHistoryLogger::modifiedForDeviceDataClass(const ZoString* dc, const ZoString* i, ZoData*, ZoDictionary*,
                                                  ZoObject*) {
    entries.push_back("modified " + s(dc) + " " + s(i));
}
void SimHistoryLogger::deletedForDeviceDataClass(const ZoString* dc, const ZoString* i) {
    entries.push_back("deleted " + s(dc) + " " + s(i));
}
// The data class comes first, as in the other entries, though it is the last argument: record "7"
// stored as "12" gives "acceptAddition Contacts 7 12".
void SimHistoryLogger::acceptAddition(const ZoString* i, const ZoString* n, ZoDictionary*, const ZoString* dc) {
    entries.push_back("acceptAddition " + s(dc) + " " + s(i) + " " + s(n));
}
void SimHistoryLogger::acceptModification(const ZoString* i, ZoDictionary*, const ZoString* dc) {
    entries.push_back("acceptModification " + s(dc) + " " + s(i));
}
void SimHistoryLogger::acceptDeletion(const ZoString* i, const ZoString* dc) {
    entries.push_back("acceptDeletion " + s(dc) + " " + s(i));
}
void SimHistoryLogger::refuse(const ZoString* i, ZoDictionary*, const ZoString* dc) {
    entries.push_back("refuse " + s(dc) + " " + s(i));
}

// ---- Transport ----

Ref<SimTransport> SimTransport::transportWithScenario(const Scenario& scenario, const std::filesystem::path& folder) {
    auto t = make<SimTransport>();
    t->scenario = scenario;
    t->_folder = folder;
    // Records and reset flags are copied into live tables that change during the sync. The lists
    // of added, modified and deleted indexes are read from the scenario itself.
    for (const auto& [dc, script] : scenario.classes) {
        t->records[dc] = script.records;
        t->resetFlags[dc] = script.reset;
    }
    return t;
}

bool SimTransport::fails(const std::string& step, Ref<ZoError>* error) {
    auto it = scenario.errors.find(step);
    if (it == scenario.errors.end()) return false;
    // Noted even when no error is handed out, because closeConnectionWithError keeps the change
    // log after any failed step.
    _failed = true;
    if (error && it->second > 0) *error = simError(it->second);
    return true;  // a code of 0 or less: no answer and no error
}

void SimTransport::save(const std::string& dc) {
    // Without a folder the phone lives in memory alone.
    if (_folder.empty()) return;
    std::filesystem::create_directories(_folder);
    auto file = _folder / (dc + ".records");
    // The extension of this name is ".tmp", so a leftover from a killed host is passed over by
    // readFolder and loadFolder.
    auto temp = _folder / (dc + ".records.tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // One file holds the reset flag, then the pending changes on lines starting with "+", then
        // the records. Just the record text is escaped, so an index must not contain a tab or line
        // break, start with "+" or be "reset".
        out << "reset\t" << (resetFlags[dc] ? 1 : 0) << "\n";
        const auto& script = scenario.classes[dc];
        for (const auto& i : script.added) out << "+added\t" << i << "\n";
        for (const auto& i : script.modified) out << "+modified\t" << i << "\n";
        for (const auto& i : script.deleted) out << "+deleted\t" << i << "\n";
        for (const auto& [index, text] : records[dc]) out << index << "\t" << escape(text) << "\n";
        out.flush();
    }
    // Renamed into place: a host killed meanwhile leaves the last whole file.
    std::filesystem::rename(temp, file);
}

std::map<std::string, std::map<std::string, std::string>> SimTransport::readFolder(const std::filesystem::path& folder) {
    // Gives the records alone, by data class and index, for looking at the phone's content from
    // outside. loadFolder reads the same files with the flag and the change lists.
    std::map<std::string, std::map<std::string, std::string>> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".records") continue;
        // Made before the lines are read, so a class whose file holds no records still appears,
        // with an empty map.
        auto& dc = out[entry.path().stem().string()];
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            if (tab == std::string::npos || line.compare(0, tab, "reset") == 0 || line[0] == '+') continue;
            dc[line.substr(0, tab)] = unescape(line.substr(tab + 1));
        }
    }
    return out;
}

std::map<std::string, DataClassScript> SimTransport::loadFolder(const std::filesystem::path& folder) {
    std::map<std::string, DataClassScript> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".records") continue;
        auto& dc = out[entry.path().stem().string()];
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            // A line without a tab is not an entry and is skipped.
            if (tab == std::string::npos) continue;
            const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
            if (key == "reset") dc.reset = value == "1";
            else if (key == "+added") dc.added.insert(value);
            else if (key == "+modified") dc.modified.insert(value);
            else if (key == "+deleted") dc.deleted.insert(value);
            else dc.records[key] = unescape(value);
        }
    }
    return out;
}

void SimTransport::writeFolder(const std::filesystem::path& folder, const std::map<std::string, DataClassScript>& classes) {
    Scenario sc;
    sc.classes = classes;
    // Goes through a transport so that save alone defines the file format. Slow flags and refusals
    // are not part of it and are not written.
    auto t = transportWithScenario(sc, folder);
    for (const auto& [dc, script] : classes) t->save(dc);
}

Ref<SimTransport> SimTransport::transportFromFolder(const Scenario& scenario, const std::filesystem::path& folder) {
    Scenario sc = scenario;
    // What the folder kept wins over the scenario for records, changes and the reset flag. The
    // slow flag and the refusals still come from the scenario, as does a class with no file.
    for (auto& [dc, kept] : loadFolder(folder)) {
        auto& script = sc.classes[dc];
        script.records = kept.records;
        script.added = kept.added;
        script.modified = kept.modified;
        script.deleted = kept.deleted;
        script.reset = kept.reset;
    }
    return transportWithScenario(sc, folder);
}

void SimTransport::note(const std::string& call) {
    calls.push_back(call);
    // Each noted call also counts as a step. The steps "applied" and "answer" are counted too but
    // do not show in calls.
    step(call);
}

void SimTransport::step(const std::string& what) {
    // Matches by prefix, and the counter moves just on a match: "answer" with occurrence 3 ends
    // the process before the third answer is told, whichever record it is for.
    const bool named = !scenario.killAtStepNamed.empty() && what.rfind(scenario.killAtStepNamed, 0) == 0 &&
                       ++namedSteps == scenario.killAtStepOccurrence;
    // The step total is tested first, so it advances on each step, also when a named step is
    // awaited.
    if (++steps == scenario.killAtStep || named) {
        // As a kill: nothing more is written, nothing is flushed.
        std::_Exit(137);
    }
}

void SimTransport::tellProgress(const ZoString* dc, ZoUInteger records) {
    if (!scenario.progress || !_delegate) return;
    const auto total = static_cast<std::uint32_t>(records);
    // Told twice, at half and at the end, with integer halving: 5 records give 2 of 5, then 5 of
    // 5.
    _delegate->currentProgressForDeviceDataClass(total / 2, total, 2, dc);
    _delegate->currentProgressForDeviceDataClass(total, total, 2, dc);
}

void SimTransport::openConnectionWithError(Ref<ZoError>* error) {
    note("openConnection");
    // Cleared for each new connection, so a failure in an earlier sync does not hold back this
    // one's change log. It must come before the open step, which may set it again.
    _failed = false;
    if (fails("open", error)) return;
    if (!scenario.status.empty() && _delegate) _delegate->setHarloStatus(ZoStr(scenario.status));
}

Ref<ZoArray> SimTransport::deviceDataClassesToSyncWithError(Ref<ZoError>* error) {
    note("deviceDataClassesToSync");
    // Null comes in two kinds: with an error when the "classes" step fails with a positive code,
    // and without one when the scenario has no class list.
    if (fails("classes", error) || scenario.noDataClassList) return nullptr;
    auto list = ZoMutableArray::array();
    for (const auto& dc : scenario.dataClasses) list->addObject(ZoStr(dc));
    return list;
}

bool SimTransport::deviceWillSlowSyncForDeviceDataClass(const ZoString* dc, Ref<ZoError>*) {
    note("deviceWillSlowSync " + s(dc));
    // An unknown class gets an empty script here and answers with that script's default.
    return scenario.classes[s(dc)].slow;
}

void SimTransport::forceDeviceToSlowSyncForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    note("forceDeviceToSlowSync " + s(dc));
    fails("forceSlow", error);
}

bool SimTransport::resetDeviceForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    note("resetDevice " + s(dc));
    // A failed reset leaves the records untouched.
    if (fails("reset", error)) return false;
    // Just the records go, in memory and in the file; the pending change lists stay until the
    // connection closes.
    records[s(dc)].clear();
    save(s(dc));
    return true;
}

bool SimTransport::deviceHasBeenResetForDeviceDataClass(const ZoString* dc) {
    note("deviceHasBeenReset " + s(dc));
    // Comes from the script or the folder, not from resetDeviceForDeviceDataClass, and stays set
    // until a close without failure.
    return resetFlags[s(dc)];
}

void SimTransport::disableDeviceDataClass(const ZoString* dc) { note("disable " + s(dc)); }

Ref<ZoDictionary> SimTransport::allRecordsForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    note("allRecords " + s(dc));
    // The four fetch methods share one counter. With fetchBatches 2 and a "fetch" error, the first
    // two fetches succeed and the third fails, whatever their kind or class. The count is tested
    // first because fails would mark the sync as failed.
    if (++_batches > scenario.fetchBatches && fails("fetch", error)) return nullptr;
    auto batch = ZoMutableDictionary::dictionary();
    for (const auto& [index, text] : records[s(dc)]) batch->setObject(bytesOf(text), ZoStr(index));
    tellProgress(dc, batch->count());
    return batch;
}

Ref<ZoDictionary> SimTransport::addedForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    note("added " + s(dc));
    // Sends a progress report with odd values ahead of the batch, to see how the delegate takes
    // it.
    if (scenario.hostile.count("badUnit") && _delegate) _delegate->currentProgress(3, 0, 9);
    if (++_batches > scenario.fetchBatches && fails("fetch", error)) return nullptr;
    auto batch = ZoMutableDictionary::dictionary();
    for (const auto& index : scenario.classes[s(dc)].added)
        batch->setObject(bytesOf(records[s(dc)][index]), ZoStr(index));
    tellProgress(dc, batch->count());
    return batch;
}

Ref<ZoDictionary> SimTransport::modifiedForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    note("modified " + s(dc));
    if (++_batches > scenario.fetchBatches && fails("fetch", error)) return nullptr;
    auto batch = ZoMutableDictionary::dictionary();
    // Reads the live table as addedForDeviceDataClass does, but tells no progress.
    for (const auto& index : scenario.classes[s(dc)].modified)
        batch->setObject(bytesOf(records[s(dc)][index]), ZoStr(index));
    return batch;
}

Ref<ZoArray> SimTransport::deletedForDeviceDataClass(const ZoString* dc, Ref<ZoError>* error) {
    note("deleted " + s(dc));
    if (++_batches > scenario.fetchBatches && fails("fetch", error)) return nullptr;
    auto batch = ZoMutableArray::array();
    // Deleted records have no content left, so just their indexes are handed over.
    for (const auto& index : scenario.classes[s(dc)].deleted) batch->addObject(ZoStr(index));
    return batch;
}

void SimTransport::deliver(const std::vector<Ack>& acks) {
    auto* d = _delegate;
    // Without a delegate the answers are dropped and no step is counted.
    if (!d) return;
    for (const auto& a : acks) {
        // Counted before the answer goes out, so a process ended here has told the earlier answers
        // but not this one.
        step("answer " + a.identifier);
        auto dc = ZoStr(a.dc);
        switch (a.kind) {
        case Ack::Addition: d->acceptAddition(ZoStr(a.identifier), ZoStr(a.newIdentifier), dc); break;
        case Ack::Modification:
            // An empty new identifier means that the record kept its index. Otherwise the change
            // is told as an addition: record "7" moved to "12" arrives as acceptAddition with "7"
            // and "12".
            if (a.newIdentifier.empty())
                d->acceptModification(ZoStr(a.identifier), dc);
            else
                d->acceptAddition(ZoStr(a.identifier), ZoStr(a.newIdentifier), dc);
            break;
        case Ack::Deletion: d->acceptDeletion(ZoStr(a.identifier), dc); break;
        case Ack::Refusal:
            // A refused record is told in the sync domain, as hosts tell it.
            d->errorOnRecord(ZoError::errorWithDomain(ZoStr("QLOSyncErrorDomain"), a.code, nullptr), ZoStr(a.identifier), dc);
            break;
        }
    }
}

void SimTransport::sendAdditions(ZoDictionary* additions, ZoDictionary* modifications, ZoArray* deletions,
                                 const ZoString* dcName, Ref<ZoError>* error) {
    const std::string dc = s(dcName);
    note("sendAdditions " + dc);
    // Fails before anything is applied: no record changes and no answer follows.
    if (fails("send", error)) return;
    auto& script = scenario.classes[dc];
    // Answers are gathered while the batch is applied and told after the save, so the delegate
    // hears of a change just when the phone holds it.
    std::vector<Ack> acks;
    auto apply = [&](ZoDictionary* batch, bool modification) {
        if (!batch) return;
        auto keys = batch->allKeys();
        for (const auto& k : *keys) {
            std::string identifier = s(cast<ZoString>(k.get()));
            // A refusal scripted for this identifier comes before any look at the content, and the
            // phone's table stays as it was.
            if (auto it = script.refusals.find(identifier); it != script.refusals.end()) {
                acks.push_back({Ack::Refusal, identifier, "", dc, it->second});
                continue;
            }
            const std::string text = textOf(batch->objectForKey(k.get()));
            int refusedWith = 0;
            // Each matching part overwrites the code, so the last match in the map's order
            // decides. A code of 0 refuses nothing.
            for (const auto& [part, code] : scenario.refuseContaining)
                if (text.find(part) != std::string::npos) refusedWith = code;
            if (refusedWith) {
                acks.push_back({Ack::Refusal, identifier, "", dc, refusedWith});
                continue;
            }
            std::string index = identifier;
            // An addition always gets an index from the phone; a modification keeps its own unless
            // the scenario renumbers or stores it as new.
            bool renumbered = !modification || scenario.renumber || scenario.modificationAsNew;
            if (renumbered) {
                // A new index is one the device does not use.
                while (records[dc].count(std::to_string(_next))) ++_next;
                // With _next at 1 and indexes 1 and 2 in use, the record gets 3 and _next moves to
                // 4. The counter is shared by all data classes, so a number given out here is not
                // given again.
                index = std::to_string(_next++);
            }
            // Renumbered or stored as new, the record leaves its old index.
            if (modification && renumbered) records[dc].erase(identifier);
            records[dc][index] = textOf(batch->objectForKey(k.get()));
            // The new index stays empty for a modification kept in place, which is how deliver
            // tells the two cases apart.
            acks.push_back({modification ? Ack::Modification : Ack::Addition, identifier,
                            modification && !renumbered ? "" : index, dc, 0});
        }
    };
    apply(additions, false);
    apply(modifications, true);
    if (deletions)
        for (const auto& k : *deletions) {
            std::string identifier = s(cast<ZoString>(k.get()));
            // Erasing an index that the phone does not hold changes nothing and is still
            // acknowledged. The scripted refusals are not consulted for deletions.
            records[dc].erase(identifier);
            acks.push_back({Ack::Deletion, identifier, "", dc, 0});
        }
    // Made-up answers follow the real ones and touch no record; they exercise the delegate with
    // identifiers it never sent or does not know.
    if (scenario.hostile.count("ackUnsent")) acks.push_back({Ack::Addition, "never-sent", "666", dc, 0});
    if (scenario.hostile.count("deleteUnknown")) acks.push_back({Ack::Deletion, "no-such-record", "", dc, 0});
    // Repeats the first answer of the list, which is a made-up one when nothing real was sent. The
    // list must not be empty for front.
    if (scenario.hostile.count("ackTwice") && !acks.empty()) acks.push_back(acks.front());
    // Saved before any answer, so a process ended in between leaves a phone that has the changes
    // while the host has heard nothing of it.
    save(dc);
    step("applied " + dc);
    if (scenario.acks == "endOfUpdate") {
        // Appended, not replaced, because several data classes may be sent before the update ends.
        _pending.insert(_pending.end(), acks.begin(), acks.end());
    } else if (scenario.acks == "thread") {
        // The delegate is called from a foreign thread while this one waits. The join is what lets
        // the lambda use the local list by reference.
        std::thread other([&] { deliver(acks); });
        other.join();
    } else {
        deliver(acks);
    }
}

void SimTransport::endOfUpdateWithError(Ref<ZoError>* error) {
    note("endOfUpdate");
    // Taken out before delivery, so an answer queued by a callback would wait for the next end of
    // update and not disturb the loop.
    auto pending = std::move(_pending);
    _pending.clear();
    deliver(pending);
    // Checked last: the held answers are told even when this step fails.
    fails("endOfUpdate", error);
}

void SimTransport::closeConnectionWithError(Ref<ZoError>* error) {
    note("closeConnection");
    // Must run before the test below, so that a failed close also keeps the change log.
    fails("close", error);
    // The change log goes only after a sync without error.
    if (!_failed)
        for (auto& [dc, script] : scenario.classes) {
            script.added.clear();
            script.modified.clear();
            script.deleted.clear();
            resetFlags[dc] = false;
            // Written back as well, so a later transportFromFolder finds no pending changes; the
            // records stay.
            save(dc);
        }
    if (scenario.hostile.count("strayCallback") && _delegate) {
        // For a data class the conduit never handed over, from another thread.
        auto* d = _delegate;
        // The delegate pointer is captured by value and the thread is joined below, so both
        // callbacks are over when the close returns.
        std::thread stray([d] {
            d->acceptDeletion(ZoStr("stray"), ZoStr("Tasks"));
            d->errorOnRecord(simError(1), ZoStr("stray"), ZoStr("Tasks"));
        });
        stray.join();
    }
}

bool SimTransport::answers(engine::SyncTransportOptional op) const {
    using O = engine::SyncTransportOptional;
    switch (op) {
    case O::StartTransportKeepAlive:
    // The optional calls fall into three groups, switched by the names "keepAlive",
    // "willEnterMinglePhase" and, for whatever remains, "notices". The engine can thus be run
    // against a transport that lacks them.
    case O::EndTransportKeepAlive: return scenario.optional.count("keepAlive") > 0;
    case O::WillEnterMinglePhase: return scenario.optional.count("willEnterMinglePhase") > 0;
    default: return scenario.optional.count("notices") > 0;
    }
}

Ref<ZoError> SimTransport::willEnterMinglePhase() {
    note("willEnterMinglePhase");
    // A code of 0 means no objection and gives null.
    return scenario.mingleError ? simError(scenario.mingleError) : nullptr;
}

void SimTransport::deviceWillBeAskedToResetDataClass(const ZoString* dc) { note("willBeAskedToReset " + s(dc)); }
void SimTransport::deviceWillBeAskedToSlowSyncDataClass(const ZoString* dc) {
    note("willBeAskedToSlowSync " + s(dc));
}
void SimTransport::deviceWillBeAskedToSyncDataClass(const ZoString* dc) { note("willBeAskedToSync " + s(dc)); }

// ---- Device object and service ----

void SimDeviceObject::registerParserService(const std::string& name, ZoDictionary* props) {
    // Stored before the service is told of its registration, so the service can already read its
    // properties from the device under this name. A second call with the same name replaces both
    // entries.
    properties[name] = props;
    auto service = make<engine::QLOSyncParserService>();
    service->_serviceWillBeRegisteredToActiveObject(this, ZoStr(name));
    registered[name] = service;
}

services::QLOActiveService* SimDeviceObject::serviceWithName(const ZoString* name) {
    auto it = registered.find(s(name));
    // Null stands for a name that was not registered.
    return it == registered.end() ? nullptr : it->second.get();
}

Ref<ZoObject> SimDeviceObject::objectForKey(const ZoString* key, const ZoString* serviceName) {
    auto d = allPropertiesForServiceWithName(serviceName);
    // An unknown service and a missing key both give null, so the caller cannot tell them apart.
    return d ? d->objectForKey(key) : nullptr;
}

Ref<ZoString> SimDeviceObject::stringForKey(const ZoString* key, const ZoString* serviceName) {
    // A value of another type gives null and is not converted to text.
    return cast<ZoString>(objectForKey(key, serviceName).get());
}

Ref<ZoDictionary> SimDeviceObject::allPropertiesForServiceWithName(const ZoString* serviceName) {
    auto it = properties.find(s(serviceName));
    return it == properties.end() ? nullptr : it->second;
}

Ref<ZoDictionary> SimService::phoneConduitDescriptionWithVersion(ZoInteger* v) {
    // The version goes out through the pointer, which may be null when the caller wants just the
    // description.
    if (v) *v = version;
    return description;
}

Ref<formats::CommonParser> SimService::parserWithName(const ZoString* serviceName, ZoDictionary* info,
                                                      engine::TQPhone* phone) {
    // The cast gives null both for an unregistered name and for a service of another kind, and the
    // caller then gets no parser.
    auto* service = dynamic_cast<engine::QLOSyncParserService*>(deviceObject->serviceWithName(serviceName));
    return service ? service->parserForPhone(phone, info) : nullptr;
}

}  // namespace simphone
