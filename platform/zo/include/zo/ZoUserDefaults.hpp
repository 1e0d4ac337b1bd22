#pragma once
// Preferences by application domain: one binary property-list file per
// domain under a per-user folder (ZO_PREFERENCES_DIR overrides it, for
// tests). Changes are kept in memory until the domain is synchronised (and
// at the latest when the process exits); a synchronisation takes a lock on
// the domain, merges the changed keys into what is on disk and writes the
// file atomically, so concurrent writers lose nothing but same-key races.

#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoPreferences {
public:
    static Ref<ZoString> preferencesFolder();
    // The file of a domain; null for a name that cannot be a file name.
    static Ref<ZoString> pathForDomain(const ZoString* domain);

    static Ref<ZoObject> copyAppValue(const ZoString* key, const ZoString* domain);
    // Null removes the key. The value must be a property list
    // (ZoInvalidArgumentException otherwise).
    static void setAppValue(const ZoString* key, ZoObject* value, const ZoString* domain);
    static bool appSynchronize(const ZoString* domain, Ref<ZoError>* error = nullptr);
    static Ref<ZoArray> copyKeyList(const ZoString* domain);
    static Ref<ZoDictionary> copyDomain(const ZoString* domain);
    static void setDomain(const ZoDictionary* values, const ZoString* domain);
    static void removeDomain(const ZoString* domain);
    // Writes every domain that has changes.
    static void synchronizeAll();
    // Forgets what was read (not what was changed and not yet written).
    static void dropCaches();
};

class ZoUserDefaults : public ZoObject {
    ZO_DECLARE_CLASS(ZoUserDefaults)
public:
    ZoUserDefaults() = default;
    // Defaults of the main bundle's identifier, else of the program's name.
    static ZoUserDefaults* standardUserDefaults();
    static void resetStandardUserDefaults();
    static Ref<ZoUserDefaults> userDefaultsForDomain(const ZoString* domain);

    ZoString* domain() const { return domain_; }

    // The domain's value, else the registered default.
    Ref<ZoObject> objectForKey(const ZoString* key) const;
    Ref<ZoObject> objectForKey(std::string_view key) const;
    Ref<ZoString> stringForKey(std::string_view key) const;  // numbers answer their text
    Ref<ZoArray> arrayForKey(std::string_view key) const;
    Ref<ZoDictionary> dictionaryForKey(std::string_view key) const;
    Ref<ZoData> dataForKey(std::string_view key) const;
    // Numbers by value; texts "YES"/"true"/"1"-like as ZoString::boolValue.
    bool boolForKey(std::string_view key) const;
    ZoInteger integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    float floatForKey(std::string_view key) const { return static_cast<float>(doubleForKey(key)); }

    void setObject(ZoObject* value, std::string_view key);
    void setObject(ZoObject* value, const ZoString* key);
    void setBool(bool value, std::string_view key);
    void setInteger(ZoInteger value, std::string_view key);
    void setDouble(double value, std::string_view key);
    void removeObjectForKey(std::string_view key);

    void registerDefaults(const ZoDictionary* defaults);
    bool synchronize();

    Ref<ZoDictionary> persistentDomainForName(const ZoString* name) const;
    void setPersistentDomain(const ZoDictionary* values, const ZoString* name);
    void removePersistentDomainForName(const ZoString* name);
    Ref<ZoDictionary> dictionaryRepresentation() const;

private:
    Ref<ZoString> domain_;
    mutable std::mutex lock_;
    Ref<ZoMutableDictionary> registered_;
};

}  // namespace zo
