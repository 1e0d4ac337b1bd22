#pragma once
// The framework filter of one data class, archived with the framework's
// client so that the sync tool and the device helper read each other's.
// While a data class with a filter syncs, its handler is the current one
// and answers the filter's record questions; the framework asks them on
// its own thread while it mingles, so the current handler is guarded.

#include "synctool/DataClassHandler.hpp"
#include "tressel/HarloFiltering.hpp"

namespace synctool {

extern const zo::ZoConstantString DataClassFilterDataClassName;
extern const zo::ZoConstantString DataClassFilterEntityNames;
extern const zo::ZoConstantString DataClassFilterCriteria;

class DataClassFilter : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(DataClassFilter)
public:
    DataClassFilter() = default;
    static Ref<DataClassFilter> createFilterWithDataClassName(const ZoString* dataClassName,
                                                              const ZoArray* entityNames, ZoObject* criteria);
    void initWithDataClassName(const ZoString* dataClassName, const ZoArray* entityNames, ZoObject* criteria);

    ZoString* dataClassName() const { return dataClassName_; }
    ZoObject* criteria() const { return criteria_; }
    Ref<ZoArray> supportedEntityNames() const override { return entityNames_; }
    void setDataClassName(const ZoString* name);
    void setEntityNames(const ZoArray* entityNames);
    void setCriteria(ZoObject* criteria);

    // The data-class name is not compared.
    bool isEqual(const ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    Ref<ZoString> description() const override;

    // Asks the current handler; NO without one, and NO (logged) when it raises.
    bool shouldApplyRecord(ZoDictionary* record, ZoString* recordIdentifier) override;

    static Ref<DataClassFilter> filterForDataClassName(const ZoString* dataClassName, const ZoArray* filters);
    Ref<ZoArray> arrayWithFilterFromExistingFiltersArray(const ZoArray* filters) const;
    // None clears it.
    static void setDataClassHandler(DataClassHandler* handler);
    static Ref<DataClassHandler> currentDataClassHandler();

    void encodeWithCoder(zo::ZoCoder* coder) const override;
    Ref<ZoObject> initWithCoder(zo::ZoCoder* coder) override;

private:
    Ref<ZoString> dataClassName_;
    Ref<ZoArray> entityNames_;
    Ref<ZoObject> criteria_;
};

}  // namespace synctool
