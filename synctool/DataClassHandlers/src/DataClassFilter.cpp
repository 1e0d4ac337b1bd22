/*
 * Holds the entities and criteria by which one data class is filtered, and turns a record question
 * into a call on the handler that is current for the process. That handler sits in a locked global
 * and not in the filter, so a filter decoded from an archive answers through the same one; it has
 * to be set before records are asked about, or they are refused. The list methods find or replace
 * a data class's filter by its name, and the coder methods carry the three fields between
 * processes.
 */
#include "synctool/DataClassFilter.hpp"

#include <mutex>

#include "zo/ZoCoder.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"

namespace synctool {

const zo::ZoConstantString DataClassFilterDataClassName{"DataClassFilterDataClassName"};
const zo::ZoConstantString DataClassFilterEntityNames{"DataClassFilterEntityNames"};
const zo::ZoConstantString DataClassFilterCriteria{"DataClassFilterCriteria"};

ZO_DEFINE_CLASS(DataClassFilter, tressel::HarloFiltering)
// Its archives decode in this process's filter lists.
[[maybe_unused]] const bool kDataClassFilterRegistered = (tressel::HarloFiltering::registerFilterClasses({DataClassFilter::staticClass()}), true);

namespace {
// Guards gHandler. Both accessors hold it just for the pointer work and not while a handler is
// answering, so a slow answer does not block a change of handler.
std::mutex gHandlerLock;
Ref<DataClassHandler> gHandler;

Ref<ZoString> copied(const ZoString* s) { return s ? zo::cast<ZoString>(s->copy()) : nullptr; }
}  // namespace

Ref<DataClassFilter> DataClassFilter::createFilterWithDataClassName(const ZoString* dataClassName,
                                                                    const ZoArray* entityNames, ZoObject* criteria) {
    auto filter = zo::make<DataClassFilter>();
    filter->initWithDataClassName(dataClassName, entityNames, criteria);
    return filter;
}

// Copies the name but shares the entity list and the criteria with the caller, as the setters do.
void DataClassFilter::initWithDataClassName(const ZoString* dataClassName, const ZoArray* entityNames,
                                            ZoObject* criteria) {
    dataClassName_ = copied(dataClassName);
    entityNames_ = const_cast<ZoArray*>(entityNames);
    criteria_ = criteria;
}

void DataClassFilter::setDataClassName(const ZoString* name) { dataClassName_ = copied(name); }
void DataClassFilter::setEntityNames(const ZoArray* entityNames) { entityNames_ = const_cast<ZoArray*>(entityNames); }
void DataClassFilter::setCriteria(ZoObject* criteria) { criteria_ = criteria; }

bool DataClassFilter::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    auto* f = dynamic_cast<const DataClassFilter*>(other);
    if (!f) return false;
    auto same = [](const ZoObject* a, const ZoObject* b) { return a == b || (a && b && a->isEqual(b)); };
    return same(entityNames_, f->entityNames_) && same(criteria_, f->criteria_);
}

// Equal filters have equal entity lists and so equal counts, which is what a hash must keep. The
// data-class name has to stay out of it, because isEqual ignores the name.
zo::ZoUInteger DataClassFilter::hash() const { return entityNames_ ? entityNames_->count() : 0; }

Ref<ZoString> DataClassFilter::description() const {
    return ZoString::stringWithFormat("<DataClassFilter: %@ entities %@ criteria %@>", dataClassName_.get(),
                                      entityNames_.get(), criteria_.get());
}

bool DataClassFilter::shouldApplyRecord(ZoDictionary* record, ZoString* recordIdentifier) {
    // The local reference keeps the handler alive through the call even if setDataClassHandler
    // swaps it meanwhile.
    auto handler = currentDataClassHandler();
    if (!handler) return false;
    try {
        return handler->shouldApplyRecord(record, recordIdentifier);
    } catch (const zo::ZoRaised& raised) {
        ZoLog("Exception while filtering record with ID %@: %@", recordIdentifier, raised.exception());
    } catch (const std::exception& e) {
        ZoLog("Exception while filtering record with ID %@: %s", recordIdentifier, e.what());
    }
    return false;
}

// Takes the first match in the list; entries of another class and filters without a name are
// passed over.
Ref<DataClassFilter> DataClassFilter::filterForDataClassName(const ZoString* dataClassName, const ZoArray* filters) {
    if (!filters || !dataClassName) return nullptr;
    for (auto& item : *filters) {
        auto* f = dynamic_cast<DataClassFilter*>(item.get());
        if (f && f->dataClassName() && f->dataClassName()->isEqual(dataClassName)) return Ref<DataClassFilter>(f);
    }
    return nullptr;
}

// Builds a new list and leaves the given one alone. With a calendar filter C, the list [old
// calendar filter, contacts filter] becomes [contacts filter, C]. If this very object is already
// listed, the order is kept and nothing is dropped; a null list gives a list of just this filter.
Ref<ZoArray> DataClassFilter::arrayWithFilterFromExistingFiltersArray(const ZoArray* filters) const {
    auto out = zo::ZoMutableArray::array();
    if (filters) {
        for (auto& item : *filters) {
            if (item.get() == this) return ZoArray::arrayWithArray(filters);
        }
        for (auto& item : *filters) {
            auto* f = dynamic_cast<DataClassFilter*>(item.get());
            bool sameDataClass = f && f->dataClassName() && dataClassName_ && f->dataClassName()->isEqual(dataClassName_);
            if (!sameDataClass) out->addObject(item.get());
        }
    }
    out->addObject(const_cast<DataClassFilter*>(this));
    return out;
}

void DataClassFilter::setDataClassHandler(DataClassHandler* handler) {
    // Declared before the lock and so destroyed after it: if this was the last reference, the old
    // handler's destructor runs with the mutex free and may itself ask for the current handler.
    Ref<DataClassHandler> previous;
    std::lock_guard<std::mutex> hold(gHandlerLock);
    previous = gHandler;  // released outside the swap
    gHandler = handler;
}

Ref<DataClassHandler> DataClassFilter::currentDataClassHandler() {
    std::lock_guard<std::mutex> hold(gHandlerLock);
    return gHandler;
}

void DataClassFilter::encodeWithCoder(zo::ZoCoder* coder) const {
    if (coder->allowsKeyedCoding()) {
        coder->encodeObject(dataClassName_, DataClassFilterDataClassName);
        coder->encodeObject(entityNames_, DataClassFilterEntityNames);
        coder->encodeObject(criteria_, DataClassFilterCriteria);
    } else {
        // Without keys only the order tells the fields apart, so it must match the order in which
        // initWithCoder reads them.
        coder->encodeObject(dataClassName_.get());
        coder->encodeObject(entityNames_.get());
        coder->encodeObject(criteria_.get());
    }
}

Ref<ZoObject> DataClassFilter::initWithCoder(zo::ZoCoder* coder) {
    Ref<ZoObject> name, names, criteria;
    if (coder->allowsKeyedCoding()) {
        name = coder->decodeObjectForKey(DataClassFilterDataClassName);
        names = coder->decodeObjectForKey(DataClassFilterEntityNames);
        criteria = coder->decodeObjectForKey(DataClassFilterCriteria);
    } else {
        name = coder->decodeObject();
        names = coder->decodeObject();
        criteria = coder->decodeObject();
    }
    // Archives come from other processes: keep only what has the right kind.
    dataClassName_ = copied(zo::cast<ZoString>(name.get()));
    entityNames_ = zo::cast<ZoArray>(names.get());
    criteria_ = criteria;
    return self();
}

}  // namespace synctool
