/*
 * Syncs bookmark folders and bookmarks, converting the address between the device's text and the
 * framework's URL object. Both conversions work on a copy when something has to change and return
 * the given record when nothing does. An address of the wrong kind is removed and the bookmark
 * kept, whereas device text that yields no URL costs the whole record.
 */
#include "synctool/BookmarksDataClassHandler.hpp"

#include "DeviceURL.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoURL.hpp"

namespace synctool {

using zo::cast;
using zo::ZoMutableDictionary;
using zo::ZoStr;
using zo::ZoURL;

ZO_DEFINE_CLASS(BookmarksDataClassHandler, ConcreteDataClassHandler)

namespace {
const char* const kURL = "url";
}

Ref<ZoArray> BookmarksDataClassHandler::entityNamesToSync() {
    return ZoArray::arrayWithObjects(
        {tressel::HarloEntity_Bookmarks_Folder.get(), tressel::HarloEntity_Bookmarks_Bookmark.get()});
}

// The outer list is the order of the stages and each inner list names the entities of one stage,
// so the folder a bookmark belongs to is already there when the bookmark arrives.
Ref<ZoArray> BookmarksDataClassHandler::entityNamesInOrderToPull() {
    // Every folder reaches the device before any bookmark.
    return ZoArray::arrayWithObjects({ZoArray::arrayWithObject(tressel::HarloEntity_Bookmarks_Folder.get()).get(),
                                      ZoArray::arrayWithObject(tressel::HarloEntity_Bookmarks_Bookmark.get()).get()});
}

// Folders are left out because they have no address to convert.
Ref<ZoSet> BookmarksDataClassHandler::entityNamesOfRecordsToMutate() {
    return ZoSet::setWithObjects({tressel::HarloEntity_Bookmarks_Bookmark.get()});
}

Ref<ZoDictionary> BookmarksDataClassHandler::mutateRecordFromTargetForTressel(ZoDictionary* record,
                                                                              const ZoString* recordIdentifier) {
    if (!record) return nullptr;
    auto* value = record->objectForKey(ZoStr(kURL));
    // A record without an address needs no conversion and is passed on as it is.
    if (!value) return Ref<ZoDictionary>(record);
    auto* typed = cast<ZoString>(value);
    if (!typed) {
        // Device values are unchecked: an address that is no text counts as none.
        SYNC_LOG(4, "Bookmark %@ from the device has an address that is no text; it goes without one",
                 recordIdentifier);
        auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
        copy->removeObjectForKey(ZoStr(kURL));
        return copy;
    }
    auto url = deviceTextAsURL(typed);
    // Text that cannot be made into a URL gives null in place of a record, unlike a value of the
    // wrong type, which only loses the address.
    if (!url) return nullptr;
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
    copy->setObject(url, ZoStr(kURL));
    SYNC_LOG(7, "Bookmark record for the framework: %@", copy.get());
    return copy;
}

Ref<ZoDictionary> BookmarksDataClassHandler::mutateRecordFromTresselForTarget(ZoDictionary* record,
                                                                              tressel::HarloChange*,
                                                                              const ZoString* recordIdentifier,
                                                                              bool*) {
    if (!record) return nullptr;
    auto* value = record->objectForKey(ZoStr(kURL));
    // An address that is already text has the form the device takes, so no copy is made.
    if (!value || cast<ZoString>(value)) return Ref<ZoDictionary>(record);
    auto copy = ZoMutableDictionary::dictionaryWithDictionary(record);
    if (auto* url = cast<ZoURL>(value)) {
        // The absolute form is sent because a relative URL's text alone would lose its base.
        copy->setObject(url->absoluteString(), ZoStr(kURL));
    } else {
        SYNC_LOG(4, "Bookmark %@ in the framework has an address that is no URL; it goes without one",
                 recordIdentifier);
        copy->removeObjectForKey(ZoStr(kURL));
    }
    return copy;
}

}  // namespace synctool
