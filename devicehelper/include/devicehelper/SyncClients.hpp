#pragma once
// The parent's requests about the sync framework: the sync client of each
// target with its data-class settings, its filters and collections, the
// application providers, the framework's own switches and the preferences
// of the stack's other programs.
#include "devicehelper/RequestDispatcher.hpp"
#include "tressel/HarloClient.hpp"

namespace synctool {
class DataClassFilter;
}

namespace devicehelper {

// ---- Client registration and data-class settings ----
zo::Ref<zo::ZoDictionary> _getSupportedDataClassNames(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getLastSyncDateForDataClassRequest(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _registerClientWithTargetIdentifierAndDisplayName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _unregisterDevice(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getClientIdentifierAndDisplayName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getDataClassInfoForTarget(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setDataClassInfoForTarget(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setRefreshForAllDataClassesForTarget(const RequestArguments& args);

// "com.ostrel.Sorrindel.<target>".
zo::Ref<zo::ZoString> clientIdentifierForTarget(const zo::ZoString* target);
// Cached per target; none for an absent or empty target or no client.
zo::Ref<tressel::HarloClient> _getClientForTargetIdentifier(const zo::ZoString* target);
// 100 for "localhost", 0 when it cannot be read.
double _getProductVersionForTarget(const zo::ZoString* target);
bool computerSupportsNotes();
bool computerSupportsExtendedIMServices();
zo::Ref<zo::ZoArray> _supportedDataClassNames();
zo::Ref<zo::ZoString> _representativeEntityNameForDataClassName(const zo::ZoString* dataClassName);
zo::Ref<zo::ZoString> deviceDataClassNameForDataClassName(const zo::ZoString* dataClassName);
zo::Ref<zo::ZoString> dataClassNameForDeviceDataClassName(const zo::ZoString* deviceName);
zo::Ref<zo::ZoString> _getClientDescriptionPathForTarget(const zo::ZoString* target);

// ---- Filters, collections and application providers ----
zo::Ref<zo::ZoDictionary> _getCalendarDayLimit(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setCalendarDayLimit(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getNewRecordCalendarName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setNewRecordCalendarName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getNewRecordGroupName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setNewRecordGroupName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getCollectionsForDataClassName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setFilteredCollectionNamesForDataClassName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getAppProviderInfo(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setAppProviderForDataClassName(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _refreshCollectionsForDataClassName(const RequestArguments& args);

zo::Ref<synctool::DataClassFilter> _filterForDataClass(tressel::HarloClient* client, const zo::ZoString* dataClassName);
// Installs the data class's filter, or removes it for empty criteria.
void _updateFilter(tressel::HarloClient* client, const zo::ZoString* dataClassName, const zo::ZoArray* entityNames,
                   zo::ZoObject* criteria);
void _excludeBirthdayCalendarInFilter(tressel::HarloClient* client);
// Below 1 removes the limit.
void setCalendarDayLimitForTarget(const zo::ZoString* target, const zo::ZoNumber* days);
zo::Ref<zo::ZoArray> calendarFilterEntityNames();
zo::Ref<zo::ZoArray> contactsFilterEntityNames();

// ---- Framework switches and preferences ----
zo::Ref<zo::ZoDictionary> _getEnabled(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _enableSync(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _resetSyncData(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getDCAConfigInformation(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setDCAConfigInformation(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getQXSUsername(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _getDefaultOutlookCalendarMapping(const RequestArguments& args);
zo::Ref<zo::ZoDictionary> _setDefaultOutlookCalendarMapping(const RequestArguments& args);

}  // namespace devicehelper
