/*
 * Holds a run of bytes in one vector and lends it out as a pointer, a vector reference or a
 * character view without copying. The methods of ZoData are const, while ZoMutableData edits the
 * same inherited vector in place. A const ZoData pointer can therefore refer to a mutable object
 * whose bytes change later. Whatever is borrowed lasts only while the object lives and its vector
 * is not reallocated.
 */
#pragma once
// Byte buffers.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zo/ZoObject.hpp"

namespace zo {

// A declaration is enough here, as the error type is only named through a Ref pointer.
class ZoError;

class ZoData : public ZoObject {
    ZO_DECLARE_CLASS(ZoData)
public:
    ZoData() = default;
    explicit ZoData(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {}

    static Ref<ZoData> data();
    static Ref<ZoData> dataWithBytes(const void* bytes, ZoUInteger length);
    static Ref<ZoData> dataWithData(const ZoData* other);
    static Ref<ZoData> dataWithVector(std::vector<std::uint8_t> bytes);
    // Null (and the error filled) when the file cannot be read.
    static Ref<ZoData> dataWithContentsOfFile(const ZoString* path, Ref<ZoError>* error = nullptr);

    const std::uint8_t* bytes() const { return b_.data(); }
    ZoUInteger length() const { return b_.size(); }
    const std::vector<std::uint8_t>& vector() const { return b_; }
    // Not zero-terminated, and zero bytes inside count: the bytes 41 00 42 give a view of size 3.
    std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }
    void getBytes(void* buffer, ZoRange range) const;  // raises ZoRangeException
    Ref<ZoData> subdataWithRange(ZoRange range) const;  // raises ZoRangeException
    ZoRange rangeOfData(const ZoData* target, ZoRange searchRange) const;
    bool isEqualToData(const ZoData* other) const;

    // Writes the whole file; atomically through a temporary file and a rename.
    bool writeToFile(const ZoString* path, bool atomically, Ref<ZoError>* error = nullptr) const;

    Ref<ZoString> description() const override;  // <0a0b0c0d 0e>
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;

protected:
    std::vector<std::uint8_t> b_;
};

class ZoMutableData : public ZoData {
    ZO_DECLARE_CLASS(ZoMutableData)
public:
    ZoMutableData() = default;
    explicit ZoMutableData(std::vector<std::uint8_t> bytes) : ZoData(std::move(bytes)) {}
    // These factories hide the base ones of the same name; dataWithVector and
    // dataWithContentsOfFile are not redeclared, so calling them through ZoMutableData still
    // returns a Ref to ZoData.
    static Ref<ZoMutableData> data();
    static Ref<ZoMutableData> dataWithCapacity(ZoUInteger capacity);
    static Ref<ZoMutableData> dataWithLength(ZoUInteger length);
    static Ref<ZoMutableData> dataWithBytes(const void* bytes, ZoUInteger length);
    static Ref<ZoMutableData> dataWithData(const ZoData* other);

    Ref<ZoObject> copy() const override;
    std::uint8_t* mutableBytes() { return b_.data(); }
    // The caller may resize through this reference, and growth past the capacity invalidates
    // pointers and views taken earlier.
    std::vector<std::uint8_t>& mutableVector() { return b_; }
    void appendBytes(const void* bytes, ZoUInteger length);
    void appendData(const ZoData* other);
    void setLength(ZoUInteger length);
    void increaseLengthBy(ZoUInteger extra);
    void replaceBytesInRange(ZoRange range, const void* bytes);
    void replaceBytesInRange(ZoRange range, const void* bytes, ZoUInteger length);
    void resetBytesInRange(ZoRange range);
    void setData(const ZoData* other);
};

}  // namespace zo
