#pragma once
// Archiving. Every archive is a binary property list that records the class
// name of each object; decoding creates only classes of the registry that
// adopt ZoCoding (and the base values), so outside data never chooses code.
//
// Keyed archives (ZoKeyedArchiver) store named values per object; the
// non-keyed coder (ZoArchiver) stores values in sequence. An object may be
// shared within an archive but not reach itself: links own their objects,
// so a cycle would never be freed. Both take typed
// values (encodeValueOfType) in sequence.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zo/ZoCoding.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoError.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoCoder;
class ZoData;
class ZoArray;
class ZoMutableArray;

// A key given as literal, std::string or text.
class ZoCoderKey {
public:
    ZoCoderKey(const char* k) : k_(k) {}
    ZoCoderKey(std::string_view k) : k_(k) {}
    ZoCoderKey(const std::string& k) : k_(k) {}
    ZoCoderKey(const ZoString* k) : k_(k ? k->utf8() : std::string()) {}
    ZoCoderKey(const ZoConstantString& k) : k_(k.utf8()) {}
    template <class T>
    ZoCoderKey(const Ref<T>& k) : ZoCoderKey(static_cast<const ZoString*>(k.get())) {}
    const std::string& str() const { return k_; }

private:
    std::string k_;
};

class ZoCoder : public ZoObject {
    ZO_DECLARE_CLASS(ZoCoder)
public:
    ZoCoder() = default;
    virtual bool allowsKeyedCoding() const { return false; }

    // Keyed values (keyed coders only; others raise ZoInvalidArgumentException).
    virtual void encodeObject(ZoObject* object, const ZoCoderKey& key);
    virtual void encodeBool(bool value, const ZoCoderKey& key);
    virtual void encodeInt32(std::int32_t value, const ZoCoderKey& key);
    virtual void encodeInt64(std::int64_t value, const ZoCoderKey& key);
    void encodeInt(int value, const ZoCoderKey& key) { encodeInt32(value, key); }
    void encodeInteger(ZoInteger value, const ZoCoderKey& key) { encodeInt64(value, key); }
    virtual void encodeDouble(double value, const ZoCoderKey& key);
    virtual void encodeFloat(float value, const ZoCoderKey& key);
    virtual void encodeBytes(const void* bytes, ZoUInteger length, const ZoCoderKey& key);

    virtual bool containsValueForKey(const ZoCoderKey& key) const;
    virtual Ref<ZoObject> decodeObjectForKey(const ZoCoderKey& key);
    virtual bool decodeBoolForKey(const ZoCoderKey& key);
    virtual std::int32_t decodeInt32ForKey(const ZoCoderKey& key);
    virtual std::int64_t decodeInt64ForKey(const ZoCoderKey& key);
    int decodeIntForKey(const ZoCoderKey& key) { return decodeInt32ForKey(key); }
    ZoInteger decodeIntegerForKey(const ZoCoderKey& key) { return decodeInt64ForKey(key); }
    virtual double decodeDoubleForKey(const ZoCoderKey& key);
    virtual float decodeFloatForKey(const ZoCoderKey& key);
    virtual Ref<ZoData> decodeBytesForKey(const ZoCoderKey& key);
    // The decoded object for a key when it is of the class, else null (and
    // an object of another class is an error of the archive).
    template <class T>
    Ref<T> decodeObjectOfClass(const ZoCoderKey& key) {
        return cast<T>(decodeObjectForKey(key));
    }

    // Values in sequence, for keyed and non-keyed coders alike. The type is a
    // type-encoding text: c C s S i I l L q Q f d B * @ and {name=...}
    // structures and [n type] arrays, laid out as the C compiler lays them.
    // Decoding "@" stores an object pointer that the caller owns (adopt it).
    virtual void encodeValueOfType(const char* type, const void* address);
    virtual void decodeValueOfType(const char* type, void* address);
    virtual void encodeObject(ZoObject* object);
    virtual Ref<ZoObject> decodeObject();
    virtual void encodeDataObject(const ZoData* data);
    virtual Ref<ZoData> decodeDataObject();

    // Archive version of the coder.
    virtual ZoInteger systemVersion() const { return 1000; }
};

namespace archive_detail {
class Engine;
}

class ZoKeyedArchiver : public ZoCoder {
    ZO_DECLARE_CLASS(ZoKeyedArchiver)
public:
    ZoKeyedArchiver();
    ~ZoKeyedArchiver() override;
    // Null with the error filled when something in the graph cannot be archived.
    static Ref<ZoData> archivedDataWithRootObject(ZoObject* root, Ref<ZoError>* error = nullptr);
    static bool archiveRootObjectToFile(ZoObject* root, const ZoString* path);

    bool allowsKeyedCoding() const override { return true; }
    void encodeObject(ZoObject* object, const ZoCoderKey& key) override;
    void encodeBool(bool value, const ZoCoderKey& key) override;
    void encodeInt32(std::int32_t value, const ZoCoderKey& key) override;
    void encodeInt64(std::int64_t value, const ZoCoderKey& key) override;
    void encodeDouble(double value, const ZoCoderKey& key) override;
    void encodeFloat(float value, const ZoCoderKey& key) override;
    void encodeBytes(const void* bytes, ZoUInteger length, const ZoCoderKey& key) override;
    void encodeValueOfType(const char* type, const void* address) override;
    void encodeObject(ZoObject* object) override;
    void encodeDataObject(const ZoData* data) override;
    using ZoCoder::encodeObject;

    // Ends the archive; raises ZoInvalidArchiveOperationException when an
    // object could not be encoded.
    void finishEncoding();
    Ref<ZoData> encodedData() const;

private:
    archive_detail::Engine* e_;
    Ref<ZoData> data_;
};

class ZoKeyedUnarchiver : public ZoCoder {
    ZO_DECLARE_CLASS(ZoKeyedUnarchiver)
public:
    ZoKeyedUnarchiver();
    ~ZoKeyedUnarchiver() override;
    // Raises ZoInvalidUnarchiveOperationException for a malformed archive or
    // a class that is not registered for decoding.
    static Ref<ZoObject> unarchiveObjectWithData(const ZoData* data);
    static Ref<ZoObject> unarchiveObjectWithFile(const ZoString* path);
    // Never raises: null with the error filled.
    static Ref<ZoObject> unarchivedObjectWithData(const ZoData* data, Ref<ZoError>* error);
    // As above, with only the named classes (and their subclasses) allowed
    // besides the base values (texts, numbers, data, dates, null, arrays,
    // sets, dictionaries): an archive naming any other class is refused
    // before anything of it is made.
    static Ref<ZoObject> unarchivedObjectOfClasses(const std::vector<ZoClass*>& classes, const ZoData* data,
                                                   Ref<ZoError>* error);
    // Null with the error filled when the data is not an archive.
    static Ref<ZoKeyedUnarchiver> unarchiverForReadingWithData(const ZoData* data, Ref<ZoError>* error = nullptr);

    // Restricts what this reader decodes from now on, as above.
    void setAllowedClasses(const std::vector<ZoClass*>& classes);

    bool allowsKeyedCoding() const override { return true; }
    bool containsValueForKey(const ZoCoderKey& key) const override;
    Ref<ZoObject> decodeObjectForKey(const ZoCoderKey& key) override;
    bool decodeBoolForKey(const ZoCoderKey& key) override;
    std::int32_t decodeInt32ForKey(const ZoCoderKey& key) override;
    std::int64_t decodeInt64ForKey(const ZoCoderKey& key) override;
    double decodeDoubleForKey(const ZoCoderKey& key) override;
    float decodeFloatForKey(const ZoCoderKey& key) override;
    Ref<ZoData> decodeBytesForKey(const ZoCoderKey& key) override;
    void decodeValueOfType(const char* type, void* address) override;
    Ref<ZoObject> decodeObject() override;
    Ref<ZoData> decodeDataObject() override;

    void finishDecoding() {}

private:
    archive_detail::Engine* e_;
};

// The non-keyed coder.
class ZoArchiver : public ZoCoder {
    ZO_DECLARE_CLASS(ZoArchiver)
public:
    ZoArchiver();
    ~ZoArchiver() override;
    static Ref<ZoData> archivedDataWithRootObject(ZoObject* root, Ref<ZoError>* error = nullptr);
    void encodeValueOfType(const char* type, const void* address) override;
    void encodeObject(ZoObject* object) override;
    void encodeRootObject(ZoObject* root) { encodeObject(root); }
    void encodeDataObject(const ZoData* data) override;
    using ZoCoder::encodeObject;
    Ref<ZoData> archiverData();

private:
    archive_detail::Engine* e_;
};

class ZoUnarchiver : public ZoCoder {
    ZO_DECLARE_CLASS(ZoUnarchiver)
public:
    ZoUnarchiver();
    ~ZoUnarchiver() override;
    // Raises ZoInvalidUnarchiveOperationException like the keyed form.
    static Ref<ZoObject> unarchiveObjectWithData(const ZoData* data);
    static Ref<ZoObject> unarchivedObjectWithData(const ZoData* data, Ref<ZoError>* error);
    static Ref<ZoUnarchiver> unarchiverForReadingWithData(const ZoData* data, Ref<ZoError>* error = nullptr);
    void decodeValueOfType(const char* type, void* address) override;
    Ref<ZoObject> decodeObject() override;
    Ref<ZoData> decodeDataObject() override;
    bool isAtEnd() const;

private:
    archive_detail::Engine* e_;
};

// Size and alignment of a type-encoding text, as the C compiler lays it out;
// false for a text it cannot read. Advances past one type.
bool ZoGetSizeAndAlignment(const char*& type, std::size_t& size, std::size_t& alignment);

}  // namespace zo
