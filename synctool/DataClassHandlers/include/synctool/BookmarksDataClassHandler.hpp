#pragma once
// The bookmarks handler: folders and bookmarks both ways; a bookmark's
// address is text on the device and a URL in the framework.

#include "synctool/DataClassHandler.hpp"

namespace synctool {

class BookmarksDataClassHandler : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(BookmarksDataClassHandler)
public:
    BookmarksDataClassHandler() = default;
    Ref<ZoArray> entityNamesToSync() override;
    Ref<ZoArray> entityNamesInOrderToPull() override;
    Ref<ZoSet> entityNamesOfRecordsToMutate() override;
    // None (the bookmark is not pushed) when the address reads as no URL.
    Ref<ZoDictionary> mutateRecordFromTargetForTressel(ZoDictionary* record, const ZoString* recordIdentifier) override;
    Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange* change,
                                                       const ZoString* recordIdentifier, bool* sendNow) override;
};

}  // namespace synctool
