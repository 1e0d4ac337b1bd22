// A pass-through handler for bookmarks in place of the real one, for the
// tests' builds of the tool.
#include "synctool/SyncTool.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"

namespace synctool {

namespace {
// Syncs the entities of its data class that the client supports and hands their records on
// unchanged. The pull order and the set of mutated entities both derive from entityNamesToSync, so
// they agree.
class BookmarksPassThrough : public ConcreteDataClassHandler {
    ZO_DECLARE_CLASS(BookmarksPassThrough)
public:
    BookmarksPassThrough() = default;
    Ref<ZoArray> entityNamesToSync() override {
        auto out = zo::ZoMutableArray::array();
        // Without a client, or when it gives no entity list, the loop is skipped and the result is
        // an empty array, not null.
        auto supported = client() ? client()->supportedEntityNames() : nullptr;
        for (zo::ZoUInteger i = 0; supported && i < supported->count(); ++i) {
            auto* entity = zo::cast<ZoString>(supported->objectAtIndex(i));
            auto dc = tressel::HarloManager::sharedManager()->dataClassNameForEntityName(entity);
            // An entity with no known data class, or with another one, is left out.
            if (dc && dc->isEqual(dataClassName())) out->addObject(entity);
        }
        return out;
    }
    // The names go in as one nested array, not as separate elements.
    Ref<ZoArray> entityNamesInOrderToPull() override { return ZoArray::arrayWithObject(entityNamesToSync()); }
    Ref<ZoSet> entityNamesOfRecordsToMutate() override { return ZoSet::setWithArray(entityNamesToSync()); }
    Ref<ZoDictionary> mutateRecordFromTresselForTarget(ZoDictionary* record, tressel::HarloChange*, const ZoString*,
                                                       bool*) override {
        // The same dictionary goes back, and the bool is left untouched.
        return Ref<ZoDictionary>(record);
    }
};
ZO_DEFINE_CLASS(BookmarksPassThrough, ConcreteDataClassHandler)
}  // namespace


void registerBookmarksPassThrough() {
    DataClassHandler::registerDataClassHandlerClass(BookmarksPassThrough::staticClass(),
                                                    tressel::HarloDataClass_Bookmarks);
}

}  // namespace synctool
