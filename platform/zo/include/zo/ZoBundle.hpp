#pragma once
// Bundles: a folder with an Info.plist ("ZoBundleIdentifier", ...) and
// resources, among them localised string tables
// (<resources>/<language>.lproj/<table>.strings). A missing translation
// gives the key.

#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace zo {

extern const ZoConstantString ZoBundleIdentifierKey;  // "ZoBundleIdentifier"
extern const ZoConstantString ZoBundleNameKey;        // "ZoBundleName"
extern const ZoConstantString ZoBundleVersionKey;     // "ZoBundleVersion"

class ZoBundle : public ZoObject {
    ZO_DECLARE_CLASS(ZoBundle)
public:
    ZoBundle() = default;

    // The program's bundle: the folder named by ZO_MAIN_BUNDLE_PATH, else
    // the executable's folder.
    static ZoBundle* mainBundle();
    // One object per folder; null when the folder does not exist.
    static Ref<ZoBundle> bundleWithPath(const ZoString* path);
    // "<name>.bundle" looked up in the folders of ZO_BUNDLE_PATH (colon
    // separated), the executable's folder and the shipped resources.
    static Ref<ZoBundle> bundleNamed(std::string_view name);
    static Ref<ZoBundle> bundleWithIdentifier(const ZoString* identifier);
    // The bundle a class was registered with, else the main bundle.
    static ZoBundle* bundleForClass(const ZoClass* cls);
    static void registerBundleForClass(std::string_view className, ZoBundle* bundle);

    ZoString* bundlePath() const { return path_; }
    Ref<ZoString> resourcePath() const;
    Ref<ZoString> bundleIdentifier() const;
    Ref<ZoDictionary> infoDictionary() const;
    ZoObject* objectForInfoDictionaryKey(const ZoString* key) const;

    // Null when there is no such file.
    Ref<ZoString> pathForResource(const ZoString* name, const ZoString* type) const;
    Ref<ZoString> pathForResource(const ZoString* name, const ZoString* type, const ZoString* directory) const;

    // Languages tried, in order: ZO_LANGUAGES (comma separated), else the
    // locale's language, then English.
    static Ref<ZoArray> preferredLocalizations();
    // The translation of `key` in the table ("Localizable" when null), else
    // `value` when it is not empty, else the key.
    Ref<ZoString> localizedStringForKey(const ZoString* key, const ZoString* value, const ZoString* table) const;
    // Drops cached tables and Info.plist contents (tests change files).
    void invalidateCaches();

    Ref<ZoString> description() const override;

private:
    Ref<ZoString> path_;
    mutable std::mutex lock_;
    mutable Ref<ZoDictionary> info_;
    mutable Ref<ZoMutableDictionary> tables_;  // "<lang>/<table>" -> dictionary
    Ref<ZoDictionary> tableFor(const std::string& language, const std::string& table) const;
};

// Parses a string table: a property list, or the text form
// "key" = "value"; with comments. Null with the error filled when malformed.
Ref<ZoDictionary> ZoParseStringsTable(const ZoData* data, Ref<ZoError>* error = nullptr);

inline Ref<ZoString> ZoLocalizedStringFromTableInBundle(const ZoString* key, const ZoString* table, const ZoBundle* bundle) {
    return bundle ? bundle->localizedStringForKey(key, nullptr, table) : Ref<ZoString>(const_cast<ZoString*>(key));
}
inline Ref<ZoString> ZoLocalizedString(const ZoString* key) {
    return ZoBundle::mainBundle()->localizedStringForKey(key, nullptr, nullptr);
}

}  // namespace zo
