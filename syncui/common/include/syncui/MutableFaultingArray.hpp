#pragma once
// A long list of which only a window around the current position is kept:
// entries near it are fetched from a data source when needed, and those
// that fall out of the window are dropped again.
#include <cstdint>

#include "zo/ZoArray.hpp"
#include "zo/ZoString.hpp"

namespace syncui {

class MutableFaultingArray;

class MutableFaultingArrayDataSource {
public:
    virtual ~MutableFaultingArrayDataSource() = default;
    // The entry for a position, or null when there is none.
    virtual zo::Ref<zo::ZoObject> objectAtIndex(std::int32_t index, MutableFaultingArray* array) = 0;
};

class MutableFaultingArray : public zo::ZoObject {
    ZO_DECLARE_CLASS(MutableFaultingArray)
public:
    MutableFaultingArray() = default;
    // Every slot empty; nothing is fetched.
    static zo::Ref<MutableFaultingArray> initWithCapacity(std::int32_t capacity, std::int32_t spread, bool faultInSpread);

    std::int32_t capacity() const { return capacity_; }
    std::int32_t index() const { return index_; }
    // Moves the window: empties the slots of the old window that the new
    // one leaves, then fills the empty slots of the new window (or only the
    // position itself without fault-in-spread).
    void setIndex(std::int32_t index);
    // Moves the window there; the slot (the null marker when empty).
    zo::ZoObject* objectAtIndex(std::int32_t index);
    // Takes the position without dropping anything and fetches only that
    // slot when it is empty.
    zo::ZoObject* objectAtIndexNoPurge(std::int32_t index);
    void purge();
    void replaceObjectAtIndex(std::int32_t index, zo::ZoObject* object);

    // Not owned.
    MutableFaultingArrayDataSource* dataSource() const { return dataSource_; }
    void setDataSource(MutableFaultingArrayDataSource* source) { dataSource_ = source; }

private:
    bool inside(std::int64_t i) const { return i >= 0 && i < static_cast<std::int64_t>(array_->count()); }
    void fetch(std::int32_t i);
    zo::Ref<zo::ZoMutableArray> array_ = zo::ZoMutableArray::array();
    std::int32_t spread_ = 0;
    std::int32_t index_ = 0;
    std::int32_t capacity_ = 0;
    bool faultInSpread_ = false;
    MutableFaultingArrayDataSource* dataSource_ = nullptr;
};

}  // namespace syncui
