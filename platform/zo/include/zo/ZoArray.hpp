/*
 * Holds an ordered list as one vector of counted links, with a reading class and a mutable
 * subclass that edits the same inherited vector in place. Indexed reads go through two virtual
 * methods, while the inline shortcuts, iteration and hash go straight to the vector. Code handed
 * the base type may therefore be looking at a list that another holder is still changing.
 */
#pragma once
// Ordered collections. Elements are retained; null elements are refused
// (ZoInvalidArgumentException). Containers share: a change through one
// holder is seen by all.

#include <functional>
#include <initializer_list>
#include <vector>

#include "zo/ZoObject.hpp"

namespace zo {

using ZoComparator = std::function<ZoComparisonResult(ZoObject* a, ZoObject* b)>;

class ZoArray : public ZoObject {
    ZO_DECLARE_CLASS(ZoArray)
public:
    ZoArray() = default;
    explicit ZoArray(std::vector<Ref<ZoObject>> items);

    static Ref<ZoArray> array();
    static Ref<ZoArray> arrayWithObject(ZoObject* object);
    static Ref<ZoArray> arrayWithObjects(std::initializer_list<ZoObject*> objects);
    static Ref<ZoArray> arrayWithArray(const ZoArray* other);
    static Ref<ZoArray> arrayWithVector(std::vector<Ref<ZoObject>> items);

    // Overridable, so a list-like view can stand where code reads a list
    // by count and index (its other members see only the stored elements).
    virtual ZoUInteger count() const { return v_.size(); }
    // Raises ZoRangeException past the end.
    virtual ZoObject* objectAtIndex(ZoUInteger index) const;
    // Goes through the virtual read, so an override applies here. In a view that reports three
    // elements but stores none, index 0 reaches the override while firstObject answers null.
    ZoObject* operator[](ZoUInteger index) const { return objectAtIndex(index); }
    ZoObject* firstObject() const { return v_.empty() ? nullptr : v_.front().get(); }
    // An empty array gives null instead of raising. The pointer is borrowed, so take a `Ref`
    // before removeLastObject if the element is still needed.
    ZoObject* lastObject() const { return v_.empty() ? nullptr : v_.back().get(); }
    bool containsObject(const ZoObject* object) const { return indexOfObject(object) != ZoNotFound; }
    ZoUInteger indexOfObject(const ZoObject* object) const;
    ZoUInteger indexOfObjectIdenticalTo(const ZoObject* object) const;
    Ref<ZoArray> arrayByAddingObject(ZoObject* object) const;
    Ref<ZoArray> arrayByAddingObjectsFromArray(const ZoArray* other) const;
    Ref<ZoArray> subarrayWithRange(ZoRange range) const;
    Ref<ZoArray> sortedArrayUsingComparator(const ZoComparator& cmp) const;
    Ref<ZoArray> sortedArrayUsingFunction(ZoComparisonResult (*fn)(ZoObject*, ZoObject*, void*), void* context) const;
    // Sends the named message to each element and orders by its comparison result.
    Ref<ZoArray> sortedArrayUsingSelector(std::string_view selector) const;
    Ref<ZoString> componentsJoinedByString(const ZoString* separator) const;
    bool isEqualToArray(const ZoArray* other) const;
    void makeObjectsPerformSelector(std::string_view selector, ZoObject* arg = nullptr) const;

    // The live storage, not a copy: adding or removing elements while looping over it, or over
    // begin() to end(), can invalidate the iterators.
    const std::vector<Ref<ZoObject>>& vector() const { return v_; }
    auto begin() const { return v_.begin(); }
    auto end() const { return v_.end(); }

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    // Equal arrays have equal counts, so they hash alike. Two different arrays of three elements
    // both give 3, so isEqual has to tell them apart. Adding or removing an element changes the
    // value.
    ZoUInteger hash() const override { return v_.size(); }
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;

protected:
    std::vector<Ref<ZoObject>> v_;
};

class ZoMutableArray : public ZoArray {
    ZO_DECLARE_CLASS(ZoMutableArray)
public:
    ZoMutableArray() = default;
    explicit ZoMutableArray(std::vector<Ref<ZoObject>> items) : ZoArray(std::move(items)) {}
    // Hides the base factory of the same name so that the result is typed mutable. arrayWithObject
    // and arrayWithVector are not redeclared, so calling them through this class still gives a
    // `Ref<ZoArray>`.
    static Ref<ZoMutableArray> array();
    static Ref<ZoMutableArray> arrayWithCapacity(ZoUInteger capacity);
    static Ref<ZoMutableArray> arrayWithArray(const ZoArray* other);
    static Ref<ZoMutableArray> arrayWithObjects(std::initializer_list<ZoObject*> objects);

    Ref<ZoObject> copy() const override;
    void addObject(ZoObject* object);
    void addObjectsFromArray(const ZoArray* other);
    void insertObject(ZoObject* object, ZoUInteger index);
    virtual void removeObjectAtIndex(ZoUInteger index);
    void removeLastObject();
    // Removes every element equal to the object.
    void removeObject(const ZoObject* object);
    void removeObjectIdenticalTo(const ZoObject* object);
    void removeObjectsInRange(ZoRange range);
    void removeObjectsInArray(const ZoArray* other);
    // Clears the vector directly, so an override of removeObjectAtIndex is not called for the
    // dropped elements.
    void removeAllObjects() { v_.clear(); }
    void replaceObjectAtIndex(ZoUInteger index, ZoObject* object);
    void exchangeObjectAtIndex(ZoUInteger a, ZoUInteger b);
    void setArray(const ZoArray* other);
    void sortUsingComparator(const ZoComparator& cmp);
    void sortUsingFunction(ZoComparisonResult (*fn)(ZoObject*, ZoObject*, void*), void* context);
    void sortUsingSelector(std::string_view selector);
};

}  // namespace zo
