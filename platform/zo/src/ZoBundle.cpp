/*
 * Finds bundle folders and answers resource paths, Info.plist values and localized texts from
 * them. A process-wide registry, guarded by its own lock, maps standardized paths and class names
 * to bundle objects. Each bundle has a second lock for its info dictionary and string tables,
 * which are read on first use and dropped by invalidateCaches. A text lookup asks tableFor for one
 * preferred language after another; a table not yet cached is read from disk and passed to
 * ZoParseStringsTable, which uses the property-list reader or StringsParser.
 */
#include "zo/ZoBundle.hpp"

#include "sys/zo_sys.hpp"

#include <cstdlib>
#include <map>

#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoPropertyList.hpp"

#ifndef ZO_RESOURCE_DIR
#define ZO_RESOURCE_DIR ""
#endif

namespace zo {

ZO_DEFINE_CLASS(ZoBundle, ZoObject)

constinit const ZoConstantString ZoBundleIdentifierKey("ZoBundleIdentifier");
constinit const ZoConstantString ZoBundleNameKey("ZoBundleName");
constinit const ZoConstantString ZoBundleVersionKey("ZoBundleVersion");

namespace {

bool isDir(const std::string& p) { return sys::isFolder(p); }
bool isFile(const std::string& p) { return sys::isRegularFile(p); }

// The maps hold plain pointers without a count of their own, so code that stores a new bundle must
// also retain it.
struct Registry {
    std::mutex lock;
    std::map<std::string, ZoBundle*> byPath;  // bundles live for the process
    std::map<std::string, ZoBundle*> byClass;
    ZoBundle* main = nullptr;
};
Registry& registry() {
    // Made on first use and not deleted, so code that runs while the process exits can still ask
    // for a bundle.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

Ref<ZoBundle> ZoBundle::bundleWithPath(const ZoString* path) {
    if (!path) return nullptr;
    std::string p = path->stringByStandardizingPath()->utf8();
    if (p.empty() || !isDir(p)) return nullptr;
    Registry& r = registry();
    // Search and insertion happen under one hold of the lock, so two threads asking for the same
    // path get the same object.
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.byPath.find(p);
    if (it != r.byPath.end()) return it->second;
    auto b = make<ZoBundle>();
    b->path_ = ZoStr(p);
    r.byPath.emplace(p, b.get());
    // This count belongs to the registry and keeps the bundle alive after the caller's reference
    // goes.
    b->retain();
    return b;
}

ZoBundle* ZoBundle::mainBundle() {
    Registry& r = registry();
    {
        // The lock is let go before bundleWithPath, which takes the same non-recursive mutex and
        // would otherwise deadlock.
        std::lock_guard<std::mutex> g(r.lock);
        if (r.main) return r.main;
    }
    Ref<ZoString> path;
    if (const char* env = std::getenv("ZO_MAIN_BUNDLE_PATH"); env && *env) path = ZoStr(env);
    // A path from the environment counts only if it names a folder; otherwise the executable's
    // folder is used.
    if (!path || !isDir(path->utf8())) path = ZoProcessInfo::processInfo()->executableFolder();
    Ref<ZoBundle> b = bundleWithPath(path);
    if (!b) {
        // Keeps the answer non-null even when the path is no folder. This bundle is not entered in
        // byPath.
        b = make<ZoBundle>();
        b->path_ = path;
        b->retain();
    }
    std::lock_guard<std::mutex> g(r.lock);
    // Several threads may get this far at once; the first to store its bundle wins and the others
    // answer that one.
    if (!r.main) r.main = b.get();
    return r.main;
}

Ref<ZoBundle> ZoBundle::bundleNamed(std::string_view name) {
    // The name must be a single path component, so the search stays directly inside the listed
    // folders.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return nullptr;
    std::vector<std::string> folders;
    if (const char* env = std::getenv("ZO_BUNDLE_PATH"); env && *env) {
        std::string all(env);
        std::size_t at = 0;
        // Empty pieces are skipped: "a::b" gives "a" and "b". When no colon is left, e is the full
        // size, so at ends one past it and the loop stops.
        while (at <= all.size()) {
            std::size_t e = all.find(':', at);
            if (e == std::string::npos) e = all.size();
            if (e > at) folders.push_back(all.substr(at, e - at));
            at = e + 1;
        }
    }
    folders.push_back(ZoProcessInfo::processInfo()->executableFolder()->utf8());
    // Comes last, so a bundle found through the environment or beside the executable is preferred.
    if (*ZO_RESOURCE_DIR) folders.emplace_back(ZO_RESOURCE_DIR);
    for (auto& f : folders) {
        std::string p = f + "/" + std::string(name) + ".bundle";
        if (isDir(p)) return bundleWithPath(ZoStr(p));
    }
    return nullptr;
}

Ref<ZoBundle> ZoBundle::bundleWithIdentifier(const ZoString* identifier) {
    if (!identifier) return nullptr;
    // The pointers are gathered under the lock and the identifiers read after it, because reading
    // one may load a plist from disk. Only bundles already opened by path are searched, in path
    // order.
    std::vector<ZoBundle*> all;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        for (auto& [p, b] : r.byPath) all.push_back(b);
    }
    for (auto* b : all) {
        auto id = b->bundleIdentifier();
        if (id && id->isEqualToString(identifier)) return b;
    }
    return nullptr;
}

ZoBundle* ZoBundle::bundleForClass(const ZoClass* cls) {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        // Going up the superclasses lets a class without an entry use the bundle of its nearest
        // registered ancestor. With none found, mainBundle is called after the lock is released,
        // since it takes the same lock.
        for (const ZoClass* c = cls; c; c = c->superclass()) {
            auto it = r.byClass.find(c->name());
            if (it != r.byClass.end()) return it->second;
        }
    }
    return mainBundle();
}

void ZoBundle::registerBundleForClass(std::string_view className, ZoBundle* bundle) {
    if (!bundle) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Retained before the old bundle is released, so registering the same bundle again cannot drop
    // its count to zero in between.
    bundle->retain();
    auto [it, fresh] = r.byClass.emplace(std::string(className), bundle);
    if (!fresh) {
        it->second->release();
        it->second = bundle;
    }
}

// Tries a Resources folder, then Contents/Resources, and falls back to the bundle folder itself.
// The disk is asked on each call.
Ref<ZoString> ZoBundle::resourcePath() const {
    std::string p = path_->utf8();
    if (isDir(p + "/Resources")) return ZoStr(p + "/Resources");
    if (isDir(p + "/Contents/Resources")) return ZoStr(p + "/Contents/Resources");
    return path_;
}

Ref<ZoDictionary> ZoBundle::infoDictionary() const {
    // Held during the read as well, so a second thread waits for the result instead of reading the
    // file again.
    std::lock_guard<std::mutex> g(lock_);
    if (!info_) {
        std::string p = path_->utf8();
        Ref<ZoDictionary> d;
        for (const char* name : {"/Info.plist", "/Contents/Info.plist", "/Resources/Info.plist"}) {
            if (!isFile(p + name)) continue;
            Ref<ZoError> err;
            d = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithContentsOfFile(ZoStr(p + name), 0, &err));
            if (!d) ZoLog("bundle %s: unreadable Info.plist (%@)", p.c_str(), err ? err->localizedDescription().get() : nullptr);
            // The first plist that exists decides. If it is unreadable, the other places are not
            // tried.
            break;
        }
        // A missing or unreadable plist is stored as an empty dictionary, so it is not looked for
        // again until invalidateCaches sets info_ to null.
        info_ = d ? d : ZoDictionary::dictionary();
    }
    return info_;
}

ZoObject* ZoBundle::objectForInfoDictionaryKey(const ZoString* key) const { return infoDictionary()->objectForKey(key); }

Ref<ZoString> ZoBundle::bundleIdentifier() const { return cast<ZoString>(objectForInfoDictionaryKey(ZoBundleIdentifierKey)); }

Ref<ZoString> ZoBundle::pathForResource(const ZoString* name, const ZoString* type) const {
    return pathForResource(name, type, nullptr);
}

Ref<ZoString> ZoBundle::pathForResource(const ZoString* name, const ZoString* type, const ZoString* directory) const {
    if (!name || name->length() == 0) return nullptr;
    std::string file = name->utf8();
    if (type && type->length()) file += "." + type->utf8();
    // Both marks must be present for a refusal: "a..b" passes, "../a" does not.
    if (file.find("..") != std::string::npos && file.find('/') != std::string::npos) return nullptr;
    std::string base = resourcePath()->utf8();
    if (directory && directory->length()) base += "/" + directory->utf8();
    std::vector<std::string> places;
    auto langs = preferredLocalizations();
    // Localized files go before the plain one. For "logo" and "png" with ZO_LANGUAGES set to "de",
    // the order is de.lproj/logo.png, the same file under en, English and Base, then logo.png.
    for (auto& l : *langs) places.push_back(base + "/" + static_cast<ZoString*>(l.get())->utf8() + ".lproj/" + file);
    places.push_back(base + "/" + file);
    for (auto& p : places)
        if (isFile(p) || isDir(p)) return ZoStr(p);
    return nullptr;
}

// Order is preference, and a repeated name keeps its first place. LANG=de_AT.UTF-8 is cut at the
// dot to "de_AT", then at the underscore to "de", which gives de_AT, de, en, English, Base.
Ref<ZoArray> ZoBundle::preferredLocalizations() {
    auto out = ZoMutableArray::array();
    auto add = [&](const std::string& l) {
        if (l.empty()) return;
        auto s = ZoStr(l);
        if (s && !out->containsObject(s)) out->addObject(s);
    };
    if (const char* env = std::getenv("ZO_LANGUAGES"); env && *env) {
        std::string all(env);
        std::size_t at = 0;
        while (at <= all.size()) {
            std::size_t e = all.find(',', at);
            if (e == std::string::npos) e = all.size();
            add(all.substr(at, e - at));
            at = e + 1;
        }
    } else {
        const char* loc = std::getenv("LC_ALL");
        // An unset and an empty variable count alike, so the first non-empty one of the three
        // decides.
        if (!loc || !*loc) loc = std::getenv("LC_MESSAGES");
        if (!loc || !*loc) loc = std::getenv("LANG");
        if (loc && *loc && std::string(loc) != "C" && std::string(loc) != "POSIX") {
            std::string l(loc);
            l = l.substr(0, l.find_first_of(".@"));
            add(l);
            add(l.substr(0, l.find('_')));
        }
    }
    // These follow whatever the environment says, so the list is not empty even without any
    // setting.
    add("en");
    add("English");
    add("Base");
    return out;
}

Ref<ZoDictionary> ZoBundle::tableFor(const std::string& language, const std::string& table) const {
    // An empty language stands for the table outside the .lproj folders and has its own key,
    // "/Localizable" as against "de/Localizable".
    std::string key = language + "/" + table;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!tables_) tables_ = ZoMutableDictionary::dictionary();
        if (auto* d = cast<ZoDictionary>(tables_->objectForKey(key))) return d;
    }
    std::string res = resourcePath()->utf8();
    std::string path = language.empty() ? res + "/" + table + ".strings" : res + "/" + language + ".lproj/" + table + ".strings";
    Ref<ZoDictionary> d;
    if (isFile(path)) {
        Ref<ZoError> err;
        auto data = ZoData::dataWithContentsOfFile(ZoStr(path), &err);
        if (data) d = ZoParseStringsTable(data, &err);
        if (!d) ZoLog("string table %s is unreadable: %@", path.c_str(), err ? err->localizedDescription().get() : nullptr);
    }
    // A missing or unreadable table is cached as an empty one, so later lookups need not go to the
    // disk for it.
    if (!d) d = ZoDictionary::dictionary();
    std::lock_guard<std::mutex> g(lock_);
    tables_->setObject(d, key);
    return d;
}

// Tries the languages in order, then the table outside the language folders, then the given value,
// and last answers the key itself, so a missing translation shows as its key. A table that lacks
// the key does not end the search.
Ref<ZoString> ZoBundle::localizedStringForKey(const ZoString* key, const ZoString* value, const ZoString* table) const {
    if (!key) return value && value->length() ? Ref<ZoString>(const_cast<ZoString*>(value)) : ZoStr("");
    std::string t = table && table->length() ? table->utf8() : "Localizable";
    auto langs = preferredLocalizations();
    for (auto& l : *langs) {
        auto d = tableFor(static_cast<ZoString*>(l.get())->utf8(), t);
        if (auto* s = cast<ZoString>(d->objectForKey(key))) return s;
    }
    if (auto* s = cast<ZoString>(tableFor("", t)->objectForKey(key))) return s;
    if (value && value->length()) return const_cast<ZoString*>(value);
    return const_cast<ZoString*>(key);
}

void ZoBundle::invalidateCaches() {
    std::lock_guard<std::mutex> g(lock_);
    info_ = nullptr;
    tables_ = nullptr;
}

Ref<ZoString> ZoBundle::description() const {
    return ZoString::stringWithFormat("ZoBundle <%@>", path_.get());
}

// String tables -------------------------------------------------------------------

namespace {

// A cursor over the text. skip and string move i forward and answer false on malformed input,
// leaving the reason in failure; after that the caller has to stop.
struct StringsParser {
    std::u16string s;
    std::size_t i = 0;
    std::string failure;
    int line = 1;

    // Passes blanks and comments in any mixture. It also answers true at the end of the text, so
    // the caller must test i before reading a character.
    bool skip() {
        for (;;) {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == 0xFEFF)) {
                if (s[i] == '\n') ++line;
                ++i;
            }
            if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            if (i + 1 < s.size() && s[i] == '/' && s[i + 1] == '*') {
                std::size_t e = s.find(u"*/", i + 2);
                if (e == std::u16string::npos) return fail("unterminated comment");
                // Keeps the line number right for errors reported after the comment.
                for (std::size_t k = i; k < e; ++k)
                    if (s[k] == '\n') ++line;
                i = e + 2;
                continue;
            }
            return true;
        }
    }

    bool fail(const char* why) {
        if (failure.empty()) failure = std::string(why) + " at line " + std::to_string(line);
        return false;
    }

    // Characters allowed in a text without quotes. As the slash is one of them, "a//b" is read as
    // one word; skip sees a comment just where a word has not begun.
    static bool bare(char16_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '$' || c == ':' || c == '/' || c == '-';
    }

    // Reads one quoted or bare text and leaves i right behind it. Quoted text may be empty and may
    // run over several lines; bare text needs at least one character.
    bool string(std::u16string& out) {
        out.clear();
        if (i >= s.size()) return fail("unexpected end");
        if (s[i] != '"') {
            while (i < s.size() && bare(s[i])) out.push_back(s[i++]);
            if (out.empty()) return fail("expected a quoted text");
            return true;
        }
        ++i;
        while (i < s.size() && s[i] != '"') {
            char16_t c = s[i++];
            if (c == '\n') ++line;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i >= s.size()) return fail("unterminated escape");
            char16_t e = s[i++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'a': out.push_back(7); break;
                case 'b': out.push_back(8); break;
                case 'f': out.push_back(12); break;
                case 'v': out.push_back(11); break;
                case 'U':
                case 'u': {
                    char16_t v = 0;
                    int k = 0;
                    // Takes one to four hex digits and stops at the first other character: \U41
                    // followed by a quote gives 4 * 16 + 1 = 65, the letter A. An escape makes one
                    // UTF-16 unit, so a character above 0xFFFF needs two of them.
                    for (; k < 4 && i < s.size(); ++k, ++i) {
                        char16_t h = s[i];
                        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (d < 0) break;
                        v = static_cast<char16_t>(v * 16 + d);
                    }
                    if (k == 0) return fail("malformed \\U escape");
                    out.push_back(v);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        int v = e - '0';
                        // Up to three octal digits in total: \101 goes 1, then 1 * 8 + 0 = 8, then
                        // 8 * 8 + 1 = 65, the letter A.
                        for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + (s[i++] - '0');
                        out.push_back(static_cast<char16_t>(v));
                    } else {
                        out.push_back(e);  // \" \\ \' and the rest stand for themselves
                    }
            }
        }
        if (i >= s.size()) return fail("unterminated text");
        ++i;
        return true;
    }
};

}  // namespace

Ref<ZoDictionary> ZoParseStringsTable(const ZoData* data, Ref<ZoError>* error) {
    if (!data) return nullptr;
    std::string_view v = data->view();
    // The content decides, not a file name: a binary plist starts with "bplist", an XML one has a
    // "<plist" tag somewhere.
    if (v.substr(0, 6) == "bplist" || v.find("<plist") != std::string_view::npos) {
        auto d = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(data, 0, nullptr, error));
        // Covers a plist that was read well but whose root is not a dictionary, where the reader
        // has reported no error.
        if (!d && error && !*error) ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoFileReadCorruptFileError, ZoStr("the table is not a dictionary")));
        return d;
    }
    Ref<ZoString> text;
    // A byte order mark selects UTF-16; without one the data is read as UTF-8. The casts matter
    // because a signed char holding 0xFF would compare as -1.
    if (v.size() >= 2 && ((static_cast<unsigned char>(v[0]) == 0xFF && static_cast<unsigned char>(v[1]) == 0xFE) ||
                          (static_cast<unsigned char>(v[0]) == 0xFE && static_cast<unsigned char>(v[1]) == 0xFF)))
        text = ZoString::stringWithData(data, ZoUnicodeStringEncoding);
    else
        text = ZoString::stringWithData(data, ZoUTF8StringEncoding);
    if (!text) {
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoFileReadCorruptFileError, ZoStr("the table is neither UTF-8 nor UTF-16")));
        return nullptr;
    }
    StringsParser p;
    p.s = text->u16();
    std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>> entries;
    std::u16string key, value;
    // Ends quietly at the end of the text, so a file with nothing but comments gives an empty
    // dictionary. The breaks inside leave a failure behind, which is checked after the loop.
    while (p.skip() && p.i < p.s.size()) {
        if (!p.string(key) || !p.skip()) break;
        if (p.i < p.s.size() && p.s[p.i] == '=') {
            ++p.i;
            if (!p.skip() || !p.string(value) || !p.skip()) break;
        } else {
            // A key without "=" stands for itself: "Cancel"; has the value Cancel.
            value = key;
        }
        // The semicolon is required after the last entry too.
        if (p.i >= p.s.size() || p.s[p.i] != ';') {
            p.fail("expected ;");
            break;
        }
        ++p.i;
        entries.emplace_back(ZoString::stringWithU16(key), ZoString::stringWithU16(value));
    }
    // One malformed entry discards the whole table, including the entries read before it.
    if (!p.failure.empty()) {
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoFileReadCorruptFileError,
                                                        ZoString::stringWithFormat("Malformed string table: %s", p.failure.c_str())));
        return nullptr;
    }
    // A key given twice keeps its first place and its last value.
    return ZoDictionary::dictionaryWithEntries(std::move(entries));
}

}  // namespace zo
