// The bookmarks handler's conversions both ways, as tables.
#include <gtest/gtest.h>

#include "synctool/BookmarksDataClassHandler.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoURL.hpp"

using namespace synctool;
using zo::cast;
using zo::ZoMutableDictionary;
using zo::ZoStr;
using zo::ZoURL;

namespace {

// Starts a handler without a client, which is enough for conversions that need no session.
Ref<BookmarksDataClassHandler> handler() {
    auto h = zo::make<BookmarksDataClassHandler>();
    h->initWithDataClassName(tressel::HarloDataClass_Bookmarks, nullptr);
    return h;
}

// A null address leaves the key out, so the record then holds two entries, the entity name and
// "name". The count check on the odd address relies on that.
Ref<ZoMutableDictionary> bookmark(ZoObject* url) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(tressel::HarloEntity_Bookmarks_Bookmark.get(), tressel::HarloRecordEntityNameKey.get());
    r->setObject(ZoStr("Home"), "name");
    if (url) r->setObject(url, "url");
    return r;
}

// Writes nested arrays in parentheses, so two groups of one name each read "(A) | (B)" and order
// and grouping show in one comparison. A null array gives empty text.
std::string names(const ZoArray* a) {
    std::string out;
    for (zo::ZoUInteger i = 0; a && i < a->count(); ++i) {
        auto* o = a->objectAtIndex(i);
        out += (out.empty() ? "" : " | ") +
               (cast<ZoArray>(o) ? "(" + names(cast<ZoArray>(o)) + ")" : o->description()->utf8());
    }
    return out;
}

}  // namespace

TEST(BookmarksHandler, EntitiesFoldersFirst) {
    auto h = handler();
    EXPECT_EQ(names(h->entityNamesToSync()), "com.ostrel.bookmarks.Folder | com.ostrel.bookmarks.Bookmark");
    EXPECT_EQ(names(h->entityNamesInOrderToPull()), "(com.ostrel.bookmarks.Folder) | (com.ostrel.bookmarks.Bookmark)");
    EXPECT_EQ(names(h->entityNamesOfRecordsToMutate()->allObjects()), "com.ostrel.bookmarks.Bookmark");
    EXPECT_EQ(h->getVersion()->intValue(), 102);
    EXPECT_FALSE(h->canSyncWithVersion(ZoNumber::numberWithInt(101)));
    EXPECT_TRUE(h->canSyncWithVersion(ZoNumber::numberWithInt(102)));
}

TEST(BookmarksHandler, DeviceAddressesBecomeURLs) {
    struct Row {
        const char* typed;
        const char* url;  // "<dropped>": the record is left out
    } rows[] = {
        {"http://example.com/", "http://example.com/"},
        {"  www.example.com  ", "www.example.com"},
        {"http://bücher.example/a b", "http://xn--bcher-kva.example/a%20b"},
        {"http://x.example/<a>", "http://x.example/%3Ca%3E"},
        {"http://x.example/a#b#c", "<dropped>"},
    };
    auto h = handler();
    for (auto& r : rows) {
        SCOPED_TRACE(r.typed);
        auto out = h->mutateRecordFromTargetForTressel(bookmark(ZoStr(r.typed)), ZoStr("dev-1"));
        // A dropped record is a null result; the remaining checks would have nothing to read.
        if (std::string(r.url) == "<dropped>") {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        // The converted value has to be a URL object, since text with the right letters would not
        // pass this cast.
        auto* url = cast<ZoURL>(out->objectForKey("url"));
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString()->utf8(), r.url);
        EXPECT_EQ(out->objectForKey("name")->description()->utf8(), "Home");
    }
    // Without an address, and a folder: unchanged.
    auto none = bookmark(nullptr);
    // Compares pointers: a record without an address comes back as the same object, not as an
    // equal copy.
    EXPECT_EQ(h->mutateRecordFromTargetForTressel(none, ZoStr("dev-2")).get(), none.get());
    // An address that is no text counts as none.
    auto odd = h->mutateRecordFromTargetForTressel(bookmark(ZoNumber::numberWithInt(7)), ZoStr("dev-3"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->objectForKey("url"), nullptr);
    // Entity name and "name" remain, so only the unusable address was removed and the bookmark
    // itself survives.
    EXPECT_EQ(odd->count(), 2u);
}

TEST(BookmarksHandler, FrameworkURLsBecomeText) {
    auto h = handler();
    struct Row {
        Ref<ZoObject> value;
        const char* text;  // "<none>": no address sent
    } rows[] = {
        {ZoURL::URLWithString(ZoStr("http://xn--bcher-kva.example/a%20b")), "http://xn--bcher-kva.example/a%20b"},
        {ZoURL::URLWithString(ZoStr("../g"), ZoURL::URLWithString(ZoStr("http://a/b/c"))), "http://a/g"},
        {ZoStr("http://as.text/"), "http://as.text/"},
        {ZoNumber::numberWithInt(3), "<none>"},
        {nullptr, "<none>"},
    };
    for (auto& r : rows) {
        // Starts false and must still be false after the call, so the conversion does not ask for
        // the record to be sent at once.
        bool sendNow = false;
        auto out = h->mutateRecordFromTresselForTarget(bookmark(r.value), nullptr, ZoStr("fw-1"), &sendNow);
        ASSERT_TRUE(out);
        auto* text = cast<ZoString>(out->objectForKey("url"));
        EXPECT_EQ(text ? text->utf8() : "<none>", r.text);
        EXPECT_FALSE(sendNow);
    }
}
