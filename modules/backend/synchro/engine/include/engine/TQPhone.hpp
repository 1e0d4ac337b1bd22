#pragma once
// The conduit's model of one connected phone, built from the phone-conduit
// description (and the entities description beside it): the entity keys
// the phone keeps, the value tables of its formatting description and its
// time zone. Used on the host's sync thread; the caches take no lock. The
// text formats' parsers see it as their phone.

#include "formats/CommonParser.hpp"
#include "formats/FormatsPhone.hpp"
#include "services/QLOActiveService.hpp"
#include "tressel/HarloClient.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoTimeZone.hpp"

namespace engine {

class DataClassManager;
class SyncConduitManager;
class SyncConduitManagerDelegateProtocol;

class TQPhone : public formats::FormatsPhone {
    ZO_DECLARE_CLASS(TQPhone)
public:
    TQPhone() = default;

    // The description is required.
    static zo::Ref<TQPhone> initWithProperties(const zo::ZoDictionary* description);
    // From the host's service (required): none, logged, when it has no
    // phone-conduit description. Takes the entities description, the
    // client, the device and the folder from the service too.
    static zo::Ref<TQPhone> initWithDelegate(SyncConduitManagerDelegateProtocol* service);
    // From the client properties `archiveInClient` wrote; none (logged)
    // when the client holds no description. Such a phone has no service,
    // device or folder.
    static zo::Ref<TQPhone> initWithClient(tressel::HarloClient* client);
    // Writes the entities description, the description and its version
    // into the client's properties; all are required.
    void archiveInClient();

    // ---- Client and device ----
    tressel::HarloClient* syncClient() const { return _client; }
    void _setSyncClient(tressel::HarloClient* client) { _client = client; }
    const zo::ZoString* deviceUID() const { return _deviceId; }
    services::QLODeviceObject* device() const { return _device; }
    // The device's "com.ostrel.synchro" service, or none.
    services::QLOActiveService* syncService() const;
    // Tells the device's "com.ostrel.persistence" service (required) to
    // clean up the sync domain.
    void eraseAllPersistentStates();
    // The folder of the per-device files, with the file appended when one
    // is given; a phone without a folder raises.
    zo::Ref<zo::ZoString> pathForSyncResourcesWithFile(const zo::ZoString* file) const;
    // The data class's mime type (none, logged, when it has none) and the
    // manager's properties.
    zo::Ref<zo::ZoString> _mimeTypeFromProperties(const zo::ZoDictionary* info, zo::Ref<zo::ZoDictionary>* managerProperties,
                                                  const zo::ZoString* deviceDataClass) const;

    // The conduit manager of the current sync (not owned); asking while
    // none is set is a broken invariant.
    void setManager(SyncConduitManager* manager) { _conduitManager = manager; }
    SyncConduitManager* manager() const;
    SyncConduitManagerDelegateProtocol* delegate() const { return _delegate; }

    // The data class's manager, made once, of a registered manager class;
    // raises ZoInvalidArgumentException when none can be made.
    virtual zo::Ref<DataClassManager> managerForDeviceDataClass(const zo::ZoString* deviceDataClass);
    // A new parser for the data class: of a class of the formats' table
    // ("Parser") or from the host's parser service ("ParserService"); none
    // (logged) when it has none.
    virtual zo::Ref<formats::CommonParser> parserForDeviceDataClass(const zo::ZoString* deviceDataClass);
    // The end of a sync: the links to its manager and service, and the caches, go.
    virtual void invalidate();

    // What the host service or the stored client properties give besides
    // the description: its version and the entities description.
    void _setVersion(zo::ZoInteger version) { _version = version; }
    void _setEntitiesDescription(const zo::ZoDictionary* entities);

    zo::ZoInteger version() const { return _version; }
    zo::ZoDictionary* phoneConduitDescriptionWithVersion(zo::ZoInteger* version) const;
    // "EntityFormatters" below version 2, else "Formatting".
    zo::ZoDictionary* entityFormattingInfoWithVersion(zo::ZoInteger* version) const;
    zo::ZoDictionary* formattingDescriptionForEntity(const zo::ZoString* entityName) const;
    zo::ZoDictionary* formattingDescriptionV2ForEntity(const zo::ZoString* entityName) const;

    // A new QLOSyncMapping from "Formatting" > entity > attribute >
    // "mappings", with the framework's default for the attribute; none when
    // a level is missing.
    zo::Ref<formats::FormatsMapping> mapperForAttribute(const zo::ZoString* attributeName,
                                                        const zo::ZoString* entityName) override;
    // Entity name -> a new entity formatter of the shaping layer's
    // "EntityFormatter" class (found by name), given the helper; names that
    // are no text are skipped. Empty, logged, when that class is not there.
    virtual zo::Ref<zo::ZoDictionary> entityFormattersForEntities(const zo::ZoArray* entities, zo::ZoObject* helper);
    // A new record transformer of the data class: the transformer class of
    // its mime type (found by name), set up with the manager's properties;
    // none (logged) when no class serves that mime type.
    virtual zo::Ref<zo::ZoObject> dataClassHelperForDataClassName(const zo::ZoString* deviceDataClass);
    // The record transformer that serves the entity, one per data class,
    // made on first use; none when no data class's transformer serves it.
    zo::ZoObject* canonicalHelperForEntity(const zo::ZoString* entityName);

    // The keys of "SyncDataClasses" (the entry is required).
    zo::Ref<zo::ZoArray> deviceDataClasses() const;
    zo::ZoDictionary* _infoForDeviceDataClass(const zo::ZoString* deviceDataClass) const;

    // The entities description is required for these.
    zo::ZoDictionary* entitiesDescription() const;
    zo::Ref<zo::ZoArray> supportedEntityNames() const;
    // The entity's key list (attributes and relationships); none when the
    // description does not list the entity.
    zo::Ref<zo::ZoArray> allKeysForEntity(const zo::ZoString* entityName) override;
    // The names both the framework's schema and the phone's key list hold,
    // in the schema's order, computed once per entity. An empty name, or
    // one the framework does not know, raises ZoInvalidArgumentException.
    zo::Ref<zo::ZoArray> allAttributesForEntity(const zo::ZoString* entityName) override;
    zo::Ref<zo::ZoArray> allRelationsForEntity(const zo::ZoString* entityName) override;
    // The entity a relationship leads to; none for a relationship the
    // phone's records do not hold as sub-records.
    zo::Ref<zo::ZoString> targetEntityForRelationKey(const zo::ZoString* relationKey,
                                                     const zo::ZoString* sourceEntity) const;

    // Never none: unset, it is the computer's zone, kept from then on.
    zo::Ref<zo::ZoTimeZone> timeZone() override;
    void setTimeZone(zo::ZoTimeZone* timeZone);

protected:
    // initWithProperties: on a made phone (for subclasses).
    bool initBase(const zo::ZoDictionary* description);
    // The per-device folder of a phone made without a service (for subclasses).
    void setPathForSyncPersistence(const zo::ZoString* folder) { _pathForSyncPersistence = const_cast<zo::ZoString*>(folder); }
    // The host service _setup reads (for subclasses made without initWithDelegate).
    void _setDelegate(SyncConduitManagerDelegateProtocol* service) { _delegate = service; }
    void _setup();

private:
    zo::Ref<zo::ZoArray> namesForEntity(const zo::ZoString* entityName, bool relationships);

    zo::ZoInteger _version = 0;
    SyncConduitManagerDelegateProtocol* _delegate = nullptr;
    SyncConduitManager* _conduitManager = nullptr;
    zo::Ref<zo::ZoDictionary> _devicePlist;
    zo::Ref<zo::ZoDictionary> _entities;
    zo::Ref<zo::ZoMutableDictionary> _cacheAttributes = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _cacheRelations = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoTimeZone> _timeZone;
    zo::Ref<tressel::HarloClient> _client;
    zo::Ref<zo::ZoString> _deviceId;
    zo::Ref<services::QLODeviceObject> _device;
    zo::Ref<zo::ZoString> _pathForSyncPersistence;
    zo::Ref<zo::ZoMutableDictionary> _managers = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> _entityToHelper;  // made on first use
};

}  // namespace engine
