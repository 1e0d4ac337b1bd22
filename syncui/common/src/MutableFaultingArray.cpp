/*
 * Presents a fixed number of slots that are filled from a data source when first read. A slot
 * without an object holds ZoNull. Moving the current index clears slots of the old window that
 * fall outside the new one, then fetches either the new window or just the one slot.
 */
#include "syncui/MutableFaultingArray.hpp"

#include "zo/ZoNull.hpp"

using namespace zo;

namespace syncui {

ZO_DEFINE_CLASS(MutableFaultingArray, ZoObject)

Ref<MutableFaultingArray> MutableFaultingArray::initWithCapacity(std::int32_t capacity, std::int32_t spread,
                                                                 bool faultInSpread) {
    auto a = make<MutableFaultingArray>();
    a->capacity_ = capacity;
    a->spread_ = spread;
    a->faultInSpread_ = faultInSpread;
    // The slots must exist up front, because fetch replaces entries and does not add any.
    for (std::int32_t i = 0; i < capacity; ++i) a->array_->addObject(ZoNull::null());
    return a;
}

void MutableFaultingArray::fetch(std::int32_t i) {
    if (!inside(i)) return;
    ZoObject* slot = array_->objectAtIndex(static_cast<ZoUInteger>(i));
    // A source that answered null leaves ZoNull behind, so the next access asks it again.
    if (slot && slot != ZoNull::null()) return;
    Ref<ZoObject> got = dataSource_ ? dataSource_->objectAtIndex(i, this) : nullptr;
    array_->replaceObjectAtIndex(static_cast<ZoUInteger>(i), got ? got.get() : ZoNull::null());
}

void MutableFaultingArray::setIndex(std::int32_t n) {
    std::int64_t o = index_;
    index_ = n;
    // 64-bit bounds: a spread near the 32-bit limits must not wrap.
    std::int64_t lo = static_cast<std::int64_t>(n) - spread_, hi = static_cast<std::int64_t>(n) + spread_;
    // With a spread of 2, moving from 5 to 6 visits 3 to 7 and clears only 3, since the new window
    // is 4 to 8.
    for (std::int64_t i = o - spread_; i <= o + spread_; ++i)
        if (inside(i) && (i < lo || i > hi)) array_->replaceObjectAtIndex(static_cast<ZoUInteger>(i), ZoNull::null());
    if (faultInSpread_) {
        for (std::int64_t i = std::max<std::int64_t>(lo, 0); i <= hi && inside(i); ++i) fetch(static_cast<std::int32_t>(i));
    } else {
        fetch(n);
    }
}

ZoObject* MutableFaultingArray::objectAtIndex(std::int32_t i) {
    setIndex(i);
    return array_->objectAtIndex(static_cast<ZoUInteger>(i));
}

ZoObject* MutableFaultingArray::objectAtIndexNoPurge(std::int32_t i) {
    // The index moves without clearing, so objects around the old index stay until purge or a
    // later window reaches them.
    index_ = i;
    fetch(i);
    return array_->objectAtIndex(static_cast<ZoUInteger>(i));
}

void MutableFaultingArray::purge() {
    for (ZoUInteger i = 0; i < array_->count(); ++i) array_->replaceObjectAtIndex(i, ZoNull::null());
}

void MutableFaultingArray::replaceObjectAtIndex(std::int32_t i, ZoObject* object) {
    setIndex(i);
    array_->replaceObjectAtIndex(static_cast<ZoUInteger>(i), object ? object : ZoNull::null());
}

}  // namespace syncui
