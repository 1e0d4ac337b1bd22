/*
 * Keeps a stretch of time as a start, an optional end and a length stored beside them, and does
 * set arithmetic on such stretches. Most factories go through setBounds, which measures the length
 * from the two dates; a missing end means the range runs on without limit. The includes tests
 * carry the intersects tests, and these decide what intersection and minus return. The set
 * operations leave their operands as they are and answer new ranges or an operand itself, while
 * the mutable subclass swaps bounds in place and measures the length again.
 */
#include "CALCore/CALTimeRange.hpp"

#include "CALCore/CALDateKinds.hpp"
#include "zo/ZoArray.hpp"

using zo::Ref;

namespace calcore {

ZO_DEFINE_CLASS(CALTimeRange, zo::ZoObject)
ZO_DEFINE_CLASS(CALMutableTimeRange, CALTimeRange)

namespace {
// A null date stays null, so the factories can pass on a missing bound; a real one is copied,
// which keeps the range apart from the caller's date.
Ref<CALDate> copyOf(const CALDate* date) { return date ? date->dateCopy() : nullptr; }
}  // namespace

void CALTimeRange::setBounds(Ref<CALDate> start, Ref<CALDate> end) {
    _startDate = std::move(start);
    _endDate = std::move(end);
    // Cleared first so that a range lacking either bound ends up with no length; isEqualTo reads a
    // missing length as unbounded.
    _duration = nullptr;
    if (_startDate && _endDate) _duration = CALDuration::durationWithRawInterval(_endDate->timeIntervalSinceDate(_startDate.get()));
}

void CALTimeRange::recomputeDuration() {
    if (!_startDate || !_endDate) return;
    const double interval = _endDate->timeIntervalSinceDate(_startDate.get());
    // An existing duration object is updated in place, so whoever holds it sees the new length
    // too.
    if (_duration)
        _duration->setRawInterval(interval);
    else
        _duration = CALDuration::durationWithRawInterval(interval);
}

Ref<CALTimeRange> CALTimeRange::initWithStartDate(const CALDate* start, const CALDate* end) {
    auto r = zo::make<CALTimeRange>();
    r->setBounds(copyOf(start), copyOf(end));
    return r;
}

// The range holds the very dates passed in, so they stay shared with any other holder.
Ref<CALTimeRange> CALTimeRange::initWithStartDateNoCopy(Ref<CALDate> start, Ref<CALDate> end) {
    auto r = zo::make<CALTimeRange>();
    r->setBounds(std::move(start), std::move(end));
    return r;
}

Ref<CALTimeRange> CALTimeRange::initWithStartDate(const CALDate* start, const CALDuration* duration) {
    auto r = zo::make<CALTimeRange>();
    r->_startDate = copyOf(start);
    // Without a duration the range has neither length nor end and is open-ended.
    if (duration) {
        r->_duration = CALDuration::durationWithRawInterval(duration->rawInterval());
        if (start) r->_endDate = start->dateByAddingDuration(duration);
    }
    return r;
}

Ref<CALTimeRange> CALTimeRange::initUnboundedWithStartDate(const CALDate* start) {
    auto r = zo::make<CALTimeRange>();
    r->_startDate = copyOf(start);
    return r;
}

Ref<CALTimeRange> CALTimeRange::initAsUnbounded() {
    auto r = zo::make<CALTimeRange>();
    // A real start is needed even here, because includesDate answers false for every date when the
    // start is missing.
    r->_startDate = CALDateTime::distantPast();
    return r;
}

Ref<CALTimeRange> CALTimeRange::initForDayEnglobing(const CALDate* date) {
    auto r = zo::make<CALTimeRange>();
    if (!date) return r;
    r->_startDate = date->dateRoundedToDay();
    // The length is set to one day outright and the end derived from it, the reverse of setBounds.
    // A null date has already returned a range with no bounds at all.
    r->_duration = CALDuration::initWithDays(1);
    r->_endDate = r->_startDate->dateByAddingDuration(r->_duration.get());
    return r;
}

Ref<CALTimeRange> CALTimeRange::initFromTimeRange(const CALTimeRange* range, const CALDuration* shift) {
    auto r = zo::make<CALTimeRange>();
    if (!range) return r;
    Ref<CALDate> start = range->_startDate ? range->_startDate->dateByAddingDuration(shift) : nullptr;
    Ref<CALDate> end = range->_endDate ? range->_endDate->dateByAddingDuration(shift) : nullptr;
    // The length is measured again from the moved bounds, not carried over from the source range.
    r->setBounds(std::move(start), std::move(end));
    return r;
}

Ref<CALTimeRange> CALTimeRange::timeRangeFromTimeRangeRoundedToFullDays(const CALTimeRange* range) {
    if (!range || !range->_startDate) return nullptr;
    auto r = zo::make<CALTimeRange>();
    // An open end stays open; otherwise the end goes through the next-day rounding, so the result
    // can have a different length from the source.
    r->setBounds(range->_startDate->dateRoundedToDay(),
                 range->_endDate ? range->_endDate->dateRoundedToNextDay() : nullptr);
    return r;
}

// Both bounds count: [1,5] includes 1 and 5. A missing end sets no upper limit.
bool CALTimeRange::includesDate(const CALDate* d) const {
    return _startDate && _startDate->isBeforeOrEqual(d) && (!_endDate || d->isBeforeOrEqual(_endDate.get()));
}

bool CALTimeRange::includesDateExcludingBounds(const CALDate* d) const {
    return _startDate && _startDate->isBefore(d) && (!_endDate || d->isBefore(_endDate.get()));
}

// Half-open, so of two back-to-back ranges [1,5] and [5,8] only the second claims 5.
bool CALTimeRange::includesDateExcludingEndDate(const CALDate* d) const {
    return _startDate && _startDate->isBeforeOrEqual(d) && (!_endDate || d->isBefore(_endDate.get()));
}

// Testing the bounds of both sides is needed: when this range lies wholly inside r, neither bound
// of r falls in it. Ranges that merely touch, such as [1,5] and [5,8], count as intersecting.
bool CALTimeRange::intersectsTimeRange(const CALTimeRange* r) const {
    if (!r) return false;
    return (r->_startDate && includesDate(r->_startDate.get())) || (r->_endDate && includesDate(r->_endDate.get())) ||
           (_startDate && r->includesDate(_startDate.get())) || (_endDate && r->includesDate(_endDate.get()));
}

bool CALTimeRange::intersectsTimeRangeExcludingBounds(const CALTimeRange* r) const {
    if (!r) return false;
    // Two equal ranges have no bound strictly inside one another, hence the closing isEqualTo;
    // without it a range would not intersect itself.
    return (r->_startDate && includesDateExcludingBounds(r->_startDate.get())) ||
           (r->_endDate && includesDateExcludingBounds(r->_endDate.get())) ||
           (_startDate && r->includesDateExcludingBounds(_startDate.get())) ||
           (_endDate && r->includesDateExcludingBounds(_endDate.get())) || isEqualTo(r);
}

// Not symmetric: [5,8] asked about [1,5] answers true because its start lies on r's end, while
// [1,5] asked about [5,8] answers false.
bool CALTimeRange::intersectsTimeRangeExcludingUpperBound(const CALTimeRange* r) const {
    return intersectsTimeRangeExcludingBounds(r) || (r && _startDate && r->includesDate(_startDate.get()));
}

// An r without an end is never included, even in a range that is itself unbounded; minus handles
// that case separately.
bool CALTimeRange::includesOrEqualsTimeRange(const CALTimeRange* r) const {
    return r && r->_startDate && r->_endDate && includesDate(r->_startDate.get()) && includesDate(r->_endDate.get());
}

bool CALTimeRange::strictlyIncludesTimeRange(const CALTimeRange* r) const {
    return r && r->_startDate && r->_endDate && includesDateExcludingBounds(r->_startDate.get()) &&
           includesDateExcludingBounds(r->_endDate.get());
}

// Compares start and length, not the end dates. Two ranges with the same start and no length are
// equal; if just one has a length they differ.
bool CALTimeRange::isEqualTo(const CALTimeRange* r) const {
    if (!r || !_startDate || !r->_startDate || !_startDate->isEqualToDate(r->_startDate.get())) return false;
    if (!_duration || !r->_duration) return !_duration && !r->_duration;
    return _duration->rawInterval() == r->_duration->rawInterval();
}

// Needs a start on this range; sortRanges orders its lists by this.
zo::ZoComparisonResult CALTimeRange::compareStartDate(const CALTimeRange* r) const {
    return _startDate->compare(r->_startDate.get());
}

// Covers any gap between the two: [1,3] and [6,8] give [1,8]. If either has no end, neither does
// the result.
Ref<CALTimeRange> CALTimeRange::union_(const CALTimeRange* r) const {
    if (!r) return nullptr;
    CALDate* start = _startDate->isBefore(r->_startDate.get()) ? _startDate.get() : r->_startDate.get();
    CALDate* end = nullptr;
    if (_endDate && r->_endDate) end = _endDate->isAfter(r->_endDate.get()) ? _endDate.get() : r->_endDate.get();
    return end ? timeRangeWithStartDate(start, end) : timeRangeUnboundedWithStartDate(start);
}

// Takes the later start and the earlier end, a missing end giving way to the other's. Touching
// ranges give a zero-length result: [1,5] and [5,8] make [5,5].
Ref<CALTimeRange> CALTimeRange::intersection(const CALTimeRange* r) const {
    if (!intersectsTimeRange(r)) return nullptr;
    CALDate* start = _startDate->isBefore(r->_startDate.get()) ? r->_startDate.get() : _startDate.get();
    CALDate* end;
    if (!_endDate)
        end = r->_endDate.get();
    else if (!r->_endDate)
        end = _endDate.get();
    else
        end = _endDate->isAfter(r->_endDate.get()) ? r->_endDate.get() : _endDate.get();
    return end ? timeRangeWithStartDate(start, end) : timeRangeUnboundedWithStartDate(start);
}

// Up to two pieces remain, the first filled before the second: [1,10] minus [3,5] gives [1,3] and
// [5,10]. The pieces keep the cut points as their own bounds, so they still touch r.
std::pair<Ref<CALTimeRange>, Ref<CALTimeRange>> CALTimeRange::minus(const CALTimeRange* r) const {
    if (!r) return {self<CALTimeRange>(), nullptr};
    // Has to come before the start test below: [3,4] minus [1,10] would otherwise yield the
    // backwards piece [10,4].
    if (r->includesOrEqualsTimeRange(this)) return {nullptr, nullptr};
    if (!intersectsTimeRange(r)) return {self<CALTimeRange>(), nullptr};
    auto piece = [](CALDate* a, CALDate* b) {
        return b ? timeRangeWithStartDate(a, b) : timeRangeUnboundedWithStartDate(a);
    };
    if (r->includesDate(_startDate.get())) {
        // Reached when this range has no end, which the inclusion test above never accepts; an
        // open-ended r that covers the start leaves nothing.
        if (!r->_endDate) return {nullptr, nullptr};
        return {piece(r->_endDate.get(), _endDate.get()), nullptr};
    }
    if (_endDate && r->includesDate(_endDate.get())) return {piece(_startDate.get(), r->_startDate.get()), nullptr};
    if (!r->_endDate) return {piece(_startDate.get(), r->_startDate.get()), nullptr};
    // Here r lies strictly inside; if this range has no end, the second piece is open-ended as
    // well.
    return {piece(_startDate.get(), r->_startDate.get()), piece(r->_endDate.get(), _endDate.get())};
}

// Each range is compared with the current merged one alone, so the input must be ordered by start
// for all overlaps to be found. [1,5], [3,8], [10,12] become [1,8] and [10,12]; touching ranges
// merge too. Null input gives an empty array.
Ref<zo::ZoArray> CALTimeRange::simplifyOverlappingTimeRanges(const zo::ZoArray* ranges) {
    auto result = zo::ZoMutableArray::array();
    if (!ranges) return result;
    Ref<CALTimeRange> current;
    for (const auto& item : *ranges) {
        auto* x = zo::cast<CALTimeRange>(item.get());
        if (!x) continue;
        if (current && current->includesDate(x->_startDate.get())) {
            if (x->_endDate && current->includesDate(x->_endDate.get())) continue;
            // A new range is made rather than current extended, since current may be an object
            // from the caller's array.
            current = x->_endDate ? timeRangeWithStartDate(current->_startDate.get(), x->_endDate.get())
                                  : timeRangeUnboundedWithStartDate(current->_startDate.get());
        } else {
            if (current) result->addObject(current.get());
            current = Ref<CALTimeRange>(x);
        }
    }
    // The last merged range is still pending when the loop ends.
    if (current) result->addObject(current.get());
    return result;
}

Ref<zo::ZoObject> CALTimeRange::copy() const {
    // Allocates by the object's own class, so copying a mutable range does not reduce it to the
    // base class.
    auto r = allocSameClass();
    if (_endDate)
        r->setBounds(copyOf(_startDate.get()), copyOf(_endDate.get()));
    else if (_duration) {
        r->_startDate = copyOf(_startDate.get());
        r->_duration = CALDuration::durationWithRawInterval(_duration->rawInterval());
        if (_startDate) r->_endDate = _startDate->dateByAddingDuration(_duration.get());
    } else
        r->_startDate = copyOf(_startDate.get());
    return r;
}

Ref<zo::ZoString> CALTimeRange::description() const {
    Ref<zo::ZoObject> start = _startDate ? Ref<zo::ZoObject>(_startDate->description()) : Ref<zo::ZoObject>(zo::ZoString::stringWithUTF8String("-inf"));
    Ref<zo::ZoObject> end = _endDate ? Ref<zo::ZoObject>(_endDate->description()) : Ref<zo::ZoObject>(zo::ZoString::stringWithUTF8String("+inf"));
    return zo::ZoString::stringWithFormat("CALTimeRange [%@,%@]", start, end);
}

void CALTimeRange::encodeWithCoder(zo::ZoCoder* coder) const {
    if (coder->allowsKeyedCoding()) {
        coder->encodeObject(_startDate.get(), "startDate");
        coder->encodeObject(_endDate.get(), "endDate");
        coder->encodeObject(_duration.get(), "duration");
    } else {
        // Without keys the position alone identifies a value, so this order must match the one in
        // initWithCoder.
        coder->encodeObject(_startDate.get());
        coder->encodeObject(_endDate.get());
        coder->encodeObject(_duration.get());
    }
}

Ref<zo::ZoObject> CALTimeRange::initWithCoder(zo::ZoCoder* coder) {
    // Anything but the expected class under a key leaves that field empty.
    if (coder->allowsKeyedCoding()) {
        _startDate = zo::cast<CALDate>(coder->decodeObjectForKey("startDate"));
        _endDate = zo::cast<CALDate>(coder->decodeObjectForKey("endDate"));
        _duration = zo::cast<CALDuration>(coder->decodeObjectForKey("duration"));
    } else {
        _startDate = zo::cast<CALDate>(coder->decodeObject());
        _endDate = zo::cast<CALDate>(coder->decodeObject());
        _duration = zo::cast<CALDuration>(coder->decodeObject());
    }
    // A range always has a start.
    if (!_startDate) _startDate = CALDateTime::distantPast();
    return self();
}

Ref<CALMutableTimeRange> CALMutableTimeRange::initWithStartDate(const CALDate* start, const CALDate* end) {
    auto r = zo::make<CALMutableTimeRange>();
    r->setBounds(copyOf(start), copyOf(end));
    return r;
}

Ref<CALMutableTimeRange> CALMutableTimeRange::initUnboundedWithStartDate(const CALDate* start) {
    auto r = zo::make<CALMutableTimeRange>();
    r->_startDate = copyOf(start);
    return r;
}

void CALMutableTimeRange::setStartDateNoCopy(CALDate* start) {
    if (start != _startDate.get()) _startDate = Ref<CALDate>(start);
    recomputeDuration();
}

void CALMutableTimeRange::setEndDateNoCopy(CALDate* end) {
    if (end != _endDate.get()) _endDate = Ref<CALDate>(end);
    recomputeDuration();
}

void CALMutableTimeRange::setStartDateNoCopy(CALDate* start, CALDate* end) {
    // Both bounds are in place before the length is measured, so it is never computed from one new
    // and one old date.
    if (start != _startDate.get()) _startDate = Ref<CALDate>(start);
    if (end != _endDate.get()) _endDate = Ref<CALDate>(end);
    recomputeDuration();
}

}  // namespace calcore
