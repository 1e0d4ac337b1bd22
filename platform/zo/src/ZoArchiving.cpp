/*
 * Turns graphs of objects into binary property lists and back, either by key or as a plain
 * sequence of values. The keyed and sequential coders are thin shells that forward to one Engine,
 * which holds the state of a run. Encoding goes through ref, which gives each object a number in a
 * flat table, puts numbers in place of links and calls encodeWithCoder on custom classes; finish
 * then writes the table out. Decoding must begin with open, which checks the layout; object then
 * builds table entries on demand and calls initWithCoder. A stack of frames tells both directions
 * whose values are being handled, and values without a key must be read in the order they were
 * written.
 */
#include <cstring>
#include <functional>

#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoCoder, ZoObject)
ZO_DEFINE_CLASS(ZoKeyedArchiver, ZoCoder)
ZO_DEFINE_CLASS(ZoKeyedUnarchiver, ZoCoder)
ZO_DEFINE_CLASS(ZoArchiver, ZoCoder)
ZO_DEFINE_CLASS(ZoUnarchiver, ZoCoder)

namespace {
// Marked noreturn so that the ZoCoder methods with a result can consist of this call alone,
// without a return statement.
[[noreturn]] void notKeyed(const ZoObject* coder, const char* what) {
    ZoException::raise(ZoInvalidArgumentException, "-[%s %s]: this coder cannot encode or decode by key",
                       coder->className().c_str(), what);
}
[[noreturn]] void unsupported(const ZoObject* coder, const char* what) {
    ZoException::raise(ZoInvalidArgumentException, "-[%s %s]: not supported by this coder", coder->className().c_str(),
                       what);
}
// The format is always given exactly one string argument, which is why messages with no detail to
// add still end in %s. A new message must keep to one %s.
[[noreturn]] void badArchive(const char* format, const std::string& detail = {}) {
    ZoException::raise(ZoInvalidUnarchiveOperationException, format, detail.c_str());
}
}  // namespace

// The abstract coder answers every operation with an exception.
void ZoCoder::encodeObject(ZoObject*, const ZoCoderKey&) { notKeyed(this, "encodeObject:forKey:"); }
// ZoArchiver and ZoUnarchiver override none of the by-key methods, so a class whose
// encodeWithCoder or initWithCoder uses keys ends up here when it is run through a sequential
// coder. The reverse does work: the keyed coders also implement the methods without a key.
void ZoCoder::encodeBool(bool, const ZoCoderKey&) { notKeyed(this, "encodeBool:forKey:"); }
void ZoCoder::encodeInt32(std::int32_t, const ZoCoderKey&) { notKeyed(this, "encodeInt32:forKey:"); }
void ZoCoder::encodeInt64(std::int64_t, const ZoCoderKey&) { notKeyed(this, "encodeInt64:forKey:"); }
void ZoCoder::encodeDouble(double, const ZoCoderKey&) { notKeyed(this, "encodeDouble:forKey:"); }
void ZoCoder::encodeFloat(float, const ZoCoderKey&) { notKeyed(this, "encodeFloat:forKey:"); }
void ZoCoder::encodeBytes(const void*, ZoUInteger, const ZoCoderKey&) { notKeyed(this, "encodeBytes:length:forKey:"); }
bool ZoCoder::containsValueForKey(const ZoCoderKey&) const { notKeyed(this, "containsValueForKey:"); }
Ref<ZoObject> ZoCoder::decodeObjectForKey(const ZoCoderKey&) { notKeyed(this, "decodeObjectForKey:"); }
bool ZoCoder::decodeBoolForKey(const ZoCoderKey&) { notKeyed(this, "decodeBoolForKey:"); }
std::int32_t ZoCoder::decodeInt32ForKey(const ZoCoderKey&) { notKeyed(this, "decodeInt32ForKey:"); }
std::int64_t ZoCoder::decodeInt64ForKey(const ZoCoderKey&) { notKeyed(this, "decodeInt64ForKey:"); }
double ZoCoder::decodeDoubleForKey(const ZoCoderKey&) { notKeyed(this, "decodeDoubleForKey:"); }
float ZoCoder::decodeFloatForKey(const ZoCoderKey&) { notKeyed(this, "decodeFloatForKey:"); }
Ref<ZoData> ZoCoder::decodeBytesForKey(const ZoCoderKey&) { notKeyed(this, "decodeBytesForKey:"); }
void ZoCoder::encodeValueOfType(const char*, const void*) { unsupported(this, "encodeValueOfType:at:"); }
void ZoCoder::decodeValueOfType(const char*, void*) { unsupported(this, "decodeValueOfType:at:"); }
void ZoCoder::encodeObject(ZoObject*) { unsupported(this, "encodeObject:"); }
Ref<ZoObject> ZoCoder::decodeObject() { unsupported(this, "decodeObject"); }
void ZoCoder::encodeDataObject(const ZoData*) { unsupported(this, "encodeDataObject:"); }
Ref<ZoData> ZoCoder::decodeDataObject() { unsupported(this, "decodeDataObject"); }

// Type encodings -------------------------------------------------------------

namespace {
// The test of *t has to come first: strchr also finds the terminating zero of its string, so
// without that test the loop would run past the end of the encoding.
void skipQualifiers(const char*& t) {
    while (*t && std::strchr("rnNoORVA", *t)) ++t;
}
// Sizes are those of the running platform. The encodings l and L follow sizeof(long), so they may
// take 4 or 8 bytes, while q and Q are always 8. On false, size and align are left unset.
bool primitive(char c, std::size_t& size, std::size_t& align) {
    switch (c) {
        case 'c': case 'C': case 'B': size = align = 1; return true;
        case 's': case 'S': size = align = 2; return true;
        case 'i': case 'I': case 'f': size = align = 4; return true;
        case 'l': case 'L': size = align = sizeof(long); return true;
        case 'q': case 'Q': case 'd': size = align = 8; return true;
        case '*': case '@': case '#': case ':': size = align = sizeof(void*); return true;
        default: return false;
    }
}
}  // namespace

// Measures one type and moves t just past it, calling itself for array elements and structure
// fields. On failure t may have stopped anywhere inside the type, so callers that still need the
// start pass a copy, as flatten and unflatten do with probe. An empty encoding, or one with only
// qualifiers, fails.
bool ZoGetSizeAndAlignment(const char*& t, std::size_t& size, std::size_t& align) {
    skipQualifiers(t);
    if (!*t) return false;
    char c = *t;
    if (primitive(c, size, align)) {
        ++t;
        if (c == '@' && *t == '"') {  // @"ClassName"
            // A quoted class name belongs to the type and is skipped with it; without a closing
            // quote there is no telling where the type ends.
            const char* e = std::strchr(t + 1, '"');
            if (!e) return false;
            t = e + 1;
        }
        return true;
    }
    if (c == '[') {
        ++t;
        std::size_t n = 0;
        while (*t >= '0' && *t <= '9') {
            n = n * 10 + static_cast<std::size_t>(*t - '0');
            // Checked after every digit, so n cannot overflow however long the number is: it is at
            // most 16777216 before the next digit and 167772169 after it. flatten and unflatten
            // parse the count again without a limit and rely on this check having passed.
            if (n > (1u << 24)) return false;
            ++t;
        }
        std::size_t es, ea;
        // An array without an element type, such as [3], fails here because the nested call finds
        // only the closing bracket.
        if (!ZoGetSizeAndAlignment(t, es, ea) || *t != ']') return false;
        ++t;
        // An array is aligned like its element and has no padding of its own: [3s] has size 6 and
        // alignment 2.
        size = es * n;
        align = ea;
        return true;
    }
    if (c == '{') {
        ++t;
        while (*t && *t != '=' && *t != '}') ++t;
        // The name before = is optional. A structure with a name and no = has no fields to measure
        // and comes out with size 0 and alignment 1.
        if (*t == '=') ++t;
        std::size_t off = 0, maxAlign = 1;
        while (*t && *t != '}') {
            std::size_t fs, fa;
            if (!ZoGetSizeAndAlignment(t, fs, fa)) return false;
            // Rounds the offset up to the field's alignment, then adds the field. For {P=ci} the
            // char ends at 1, the int moves to (1 + 3) / 4 * 4 = 4 and the offset ends at 8.
            off = (off + fa - 1) / fa * fa + fs;
            if (fa > maxAlign) maxAlign = fa;
        }
        if (*t != '}') return false;
        ++t;
        // Trailing padding brings the size to a multiple of the strictest alignment, so that
        // structures can follow each other in an array. {P=ic} ends at 5 and is rounded up to 8.
        size = (off + maxAlign - 1) / maxAlign * maxAlign;
        align = maxAlign;
        return true;
    }
    return false;
}

// Engine ---------------------------------------------------------------------

namespace archive_detail {

// Limits the recursion of ref and object, and with it the use of the call stack. A chain of 512
// objects passes, counting the root and the innermost one; the next level raises.
constexpr int kMaxDepth = 512;

class Engine {
public:
    // Decides where values go: into the dictionary of the current frame when true, into its list
    // of values when false. It also fixes the layout of the archive, so writer and reader must
    // agree on it.
    bool keyed;
    // The coder handed to encodeWithCoder and initWithCoder. It owns this engine and deletes it,
    // so the pointer back is a plain one.
    ZoCoder* owner;

    // Encoding.
    std::vector<Ref<ZoObject>> objects;  // "$objects"
    // Looks objects up by address, not by equality. One object reached twice is stored once and
    // stays shared after decoding, while two equal but separate strings get an entry each.
    std::unordered_map<const ZoObject*, std::uint64_t> uidOf;
    // Holds every object that was given a number. If a temporary made inside encodeWithCoder were
    // freed, a new object could get its address, and uidOf would take it for the old one.
    std::vector<Ref<ZoObject>> keepAlive;
    // Table index of each class entry by class name, so that a thousand objects of one class share
    // a single entry.
    std::unordered_map<std::string, std::uint64_t> classUid;
    // The place where values of one object are collected. The bottom frame takes what is encoded
    // outside any object; each custom object pushes its own while its encodeWithCoder runs. seq
    // counts the values a keyed archive holds without a key.
    struct Frame {
        Ref<ZoMutableDictionary> dict;
        Ref<ZoMutableArray> values;  // non-keyed sequence
        std::uint64_t seq = 0;
    };
    std::vector<Frame> frames;
    // Current nesting of ref or object, compared with kMaxDepth.
    int depth = 0;

    // Decoding.
    Ref<ZoArray> inObjects;
    // Finished objects by table index. It has the same length as state and inObjects, and an entry
    // means something only once its state is 2, since a finished object may itself be nil.
    std::vector<Ref<ZoObject>> decoded;
    std::vector<std::uint8_t> state;  // 0 new, 1 decoding, 2 done
    // Counterpart of Frame for reading: dict is the archived dictionary of the object being
    // decoded, values its sequence in a sequential archive, and seq the position of the next value
    // without a key.
    struct InFrame {
        Ref<ZoDictionary> dict;
        Ref<ZoArray> values;
        std::uint64_t seq = 0;
    };
    std::vector<InFrame> inFrames;
    // When set, the only classes (with their subclasses) an archive may
    // name besides the base values.
    bool restricted = false;
    std::vector<ZoClass*> allowed;

    // With restricted set and an empty list nothing passes, which leaves just the base values.
    // Those are built in instance before this check is reached.
    bool permits(const ZoClass* c) const {
        if (!restricted) return true;
        for (const ZoClass* a : allowed)
            if (c->isSubclassOfClass(a)) return true;
        return false;
    }

    Engine(bool k, ZoCoder* o) : keyed(k), owner(o) {
        // Takes up index 0 of the table, so that reference 0 can stand for nil and real objects
        // start at 1.
        objects.push_back(ZoStr("$null"));
        Frame top;
        top.dict = ZoMutableDictionary::dictionary();
        top.values = ZoMutableArray::array();
        frames.push_back(top);
    }

    // -- encoding --

    std::uint64_t classRef(const ZoObject* o, const std::string& name) {
        // Class entries live in the same table as objects, so their indexes come from the same
        // count.
        auto it = classUid.find(name);
        if (it != classUid.end()) return it->second;
        auto cls = ZoMutableDictionary::dictionary();
        cls->setObject(ZoStr(name), "$classname");
        auto chain = ZoMutableArray::array();
        ZoClass* c = ZoClass::classNamed(name);
        // A name that is not registered falls back on the object's own class, and if that gives no
        // chain either, the list holds just the name. The list of classes is therefore never
        // empty.
        if (!c && o) c = o->classObject();
        for (; c; c = c->superclass()) chain->addObject(ZoStr(c->name()));
        if (chain->count() == 0) chain->addObject(ZoStr(name));
        cls->setObject(chain, "$classes");
        std::uint64_t uid = objects.size();
        objects.push_back(cls);
        classUid.emplace(name, uid);
        return uid;
    }

    Ref<ZoMutableDictionary> objectDict(const ZoObject* o, const char* className) {
        auto d = ZoMutableDictionary::dictionary();
        d->setObject(ZoUID::uidWithValue(classRef(o, className)), "$class");
        return d;
    }

    Ref<ZoArray> uidArray(const std::vector<Ref<ZoObject>>& items) {
        std::vector<Ref<ZoObject>> uids;
        uids.reserve(items.size());
        // Numbers the items in order and encodes those not seen before, so this call can walk a
        // whole subtree.
        for (auto& i : items) uids.push_back(ZoUID::uidWithValue(ref(i.get())));
        return ZoArray::arrayWithVector(std::move(uids));
    }

    // Returns the table index of an object, encoding it first if it is new. An array of two new
    // strings, encoded first, becomes entry 1, its class entry 2 and the strings 3 and 4; the
    // array's list then holds references 3 and 4. Encoding the array again just returns 1.
    std::uint64_t ref(ZoObject* o) {
        if (!o) return 0;
        auto it = uidOf.find(o);
        if (it != uidOf.end()) {
            // An entry that is still null belongs to an object whose encoding has begun but not
            // ended, so arriving here again means that it contains itself, directly or through
            // others.
            if (!objects[it->second])
                ZoException::raise(ZoInvalidArchiveOperationException,
                                   "the object graph holds a cycle through an object of class %s", o->className().c_str());
            return it->second;
        }
        if (++depth > kMaxDepth) {
            --depth;
            ZoException::raise(ZoInvalidArchiveOperationException, "the object graph is nested too deeply");
        }
        std::uint64_t uid = objects.size();
        // Reserves the index before any child is encoded: the children take later ones, and the
        // null marks this object as in progress. The entry is filled in by index at the end,
        // because the vector may have moved by then.
        objects.push_back(nullptr);
        uidOf.emplace(o, uid);
        keepAlive.emplace_back(o);
        Ref<ZoObject> entry;
        bool isMutable = false;
        if (auto* s = cast<ZoString>(o)) {
            // Immutable strings and data go into the table as they are. The mutable kinds are
            // wrapped in a dictionary with a class, which is how instance knows to build a mutable
            // object again.
            if ((isMutable = cast<ZoMutableString>(o) != nullptr)) {
                auto d = objectDict(o, "ZoMutableString");
                d->setObject(ZoString::stringWithString(s), "ZO.string");
                entry = d;
            } else {
                entry = o;
            }
        } else if (cast<ZoNumber>(o)) {
            entry = o;
        } else if (auto* data = cast<ZoData>(o)) {
            if (cast<ZoMutableData>(o)) {
                auto d = objectDict(o, "ZoMutableData");
                d->setObject(ZoData::dataWithData(data), "ZO.data");
                entry = d;
            } else {
                entry = o;
            }
        } else if (auto* date = cast<ZoDate>(o); date && o->isMemberOfClass(ZoDate::staticClass())) {
            // Only objects of exactly the class ZoDate are written this way. A subclass goes on
            // through the later tests, so it can encode its additional state through ZoCoding.
            auto d = objectDict(o, "ZoDate");
            d->setObject(ZoNumber::numberWithDouble(date->timeIntervalSinceReferenceDate()), "ZO.time");
            entry = d;
        } else if (auto* a = cast<ZoArray>(o)) {
            auto d = objectDict(o, cast<ZoMutableArray>(o) ? "ZoMutableArray" : "ZoArray");
            d->setObject(uidArray(a->vector()), "ZO.objects");
            entry = d;
        } else if (auto* dict = cast<ZoDictionary>(o)) {
            auto d = objectDict(o, cast<ZoMutableDictionary>(o) ? "ZoMutableDictionary" : "ZoDictionary");
            // Keys and values are kept as two lists in the same order, which instance pairs up
            // again by position.
            std::vector<Ref<ZoObject>> keys, values;
            for (auto& e : dict->entries()) {
                keys.push_back(e.key);
                values.push_back(e.value);
            }
            d->setObject(uidArray(keys), "ZO.keys");
            d->setObject(uidArray(values), "ZO.objects");
            entry = d;
        } else if (auto* set = cast<ZoSet>(o)) {
            auto d = objectDict(o, cast<ZoMutableSet>(o) ? "ZoMutableSet" : "ZoSet");
            d->setObject(uidArray(set->allObjects()->vector()), "ZO.objects");
            entry = d;
        } else if (cast<ZoNull>(o)) {
            entry = objectDict(o, "ZoNull");
        } else if (auto* coding = dynamic_cast<ZoCoding*>(o)) {
            auto d = objectDict(o, o->className().c_str());
            Frame f;
            // The frame shares the dictionary d, so keyed values written by encodeWithCoder land
            // directly in the object's entry, next to its $class.
            f.dict = d;
            f.values = ZoMutableArray::array();
            frames.push_back(f);
            try {
                coding->encodeWithCoder(owner);
            } catch (...) {
                // The frame has to go on failure too, or a caller that catches the exception and
                // carries on would write its next values into the failed object's dictionary.
                frames.pop_back();
                --depth;
                throw;
            }
            // Keyed values are already in d; the sequence was collected apart and is attached only
            // now.
            if (!keyed) d->setObject(frames.back().values, "$values");
            frames.pop_back();
            entry = d;
        } else {
            --depth;
            ZoException::raise(ZoInvalidArchiveOperationException, "objects of class %s cannot be archived",
                               o->className().c_str());
        }
        (void)isMutable;
        // Replaces the null, after which further references to this object count as sharing and no
        // longer as a cycle.
        objects[uid] = entry;
        --depth;
        return uid;
    }

    Frame& frame() { return frames.back(); }

    void putKeyed(const ZoCoderKey& key, ZoObject* value) {
        // Names beginning with $ are taken in the same dictionary by $class and by the numbered
        // values of putSequential, so a caller's key must not be able to overwrite them.
        if (key.str().empty() || key.str()[0] == '$')
            ZoException::raise(ZoInvalidArgumentException, "archive keys may not be empty or begin with $ (%s)",
                               key.str().c_str());
        frame().dict->setObject(value, key.str());
    }

    // One value of the sequence.
    void putSequential(ZoObject* value) {
        Frame& f = frame();
        // A keyed archive has no list for values without a key, so they are stored under $0, $1
        // and so on, counted separately for each object.
        if (keyed) f.dict->setObject(value, "$" + std::to_string(f.seq++));
        else f.values->addObject(value);
    }

    // Appends the value at p to out as a flat run of numbers, data and object references, leaving
    // out structure and padding. For {P=c[2s]} it reads the char at offset 0 and the shorts at 2
    // and 4, giving three items. On return t stands just after the type.
    void flatten(const char*& t, const std::uint8_t* p, ZoMutableArray* out) {
        skipQualifiers(t);
        char c = *t;
        std::size_t size, align;
        const char* probe = t;
        // Checks the entire type before anything is read, so the array and structure cases below
        // can ignore the results of their own measuring calls. Working on probe also keeps t at
        // the start for the message.
        if (!ZoGetSizeAndAlignment(probe, size, align))
            ZoException::raise(ZoInvalidArgumentException, "unreadable type encoding \"%s\"", t);
        switch (c) {
            // The scalar cases copy with memcpy, so p need not be aligned for the type.
            case 'c': { signed char v; std::memcpy(&v, p, 1); out->addObject(ZoNumber::numberWithChar(v)); break; }
            case 'C': { unsigned char v; std::memcpy(&v, p, 1); out->addObject(ZoNumber::numberWithUnsignedChar(v)); break; }
            case 'B': { bool v; std::memcpy(&v, p, 1); out->addObject(ZoNumber::numberWithBool(v)); break; }
            case 's': { short v; std::memcpy(&v, p, 2); out->addObject(ZoNumber::numberWithShort(v)); break; }
            case 'S': { unsigned short v; std::memcpy(&v, p, 2); out->addObject(ZoNumber::numberWithUnsignedShort(v)); break; }
            case 'i': { int v; std::memcpy(&v, p, 4); out->addObject(ZoNumber::numberWithInt(v)); break; }
            case 'I': { unsigned v; std::memcpy(&v, p, 4); out->addObject(ZoNumber::numberWithUnsignedInt(v)); break; }
            case 'l': { long v; std::memcpy(&v, p, sizeof v); out->addObject(ZoNumber::numberWithLong(v)); break; }
            case 'L': { unsigned long v; std::memcpy(&v, p, sizeof v); out->addObject(ZoNumber::numberWithUnsignedLong(v)); break; }
            case 'q': { long long v; std::memcpy(&v, p, 8); out->addObject(ZoNumber::numberWithLongLong(v)); break; }
            case 'Q': { unsigned long long v; std::memcpy(&v, p, 8); out->addObject(ZoNumber::numberWithUnsignedLongLong(v)); break; }
            case 'f': { float v; std::memcpy(&v, p, 4); out->addObject(ZoNumber::numberWithFloat(v)); break; }
            case 'd': { double v; std::memcpy(&v, p, 8); out->addObject(ZoNumber::numberWithDouble(v)); break; }
            case '*': {
                const char* s;
                std::memcpy(&s, p, sizeof s);
                // The characters are stored without their terminating zero. A null pointer is
                // written as reference 0, which keeps it distinct from an empty string.
                if (s) out->addObject(ZoData::dataWithBytes(s, std::strlen(s)));
                else out->addObject(ZoUID::uidWithValue(0));
                break;
            }
            case '@': {
                ZoObject* o;
                std::memcpy(&o, p, sizeof o);
                out->addObject(ZoUID::uidWithValue(ref(o)));
                break;
            }
            case '[': {
                ++t;
                std::size_t n = 0;
                while (*t >= '0' && *t <= '9') n = n * 10 + static_cast<std::size_t>(*t++ - '0');
                const char* elem = t;
                std::size_t es, ea;
                const char* e2 = elem;
                ZoGetSizeAndAlignment(e2, es, ea);
                for (std::size_t k = 0; k < n; ++k) {
                    // Each element starts again from the same element type, because flatten moves
                    // the pointer it is given.
                    const char* et = elem;
                    flatten(et, p + k * es, out);
                }
                t = probe;
                return;
            }
            case '{': {
                ++t;
                while (*t && *t != '=' && *t != '}') ++t;
                if (*t == '=') ++t;
                std::size_t off = 0;
                while (*t && *t != '}') {
                    const char* f = t;
                    std::size_t fs, fa;
                    ZoGetSizeAndAlignment(f, fs, fa);
                    // Must follow the same offset rule as ZoGetSizeAndAlignment, otherwise fields
                    // would be read from the wrong bytes.
                    off = (off + fa - 1) / fa * fa;
                    flatten(t, p + off, out);
                    off += fs;
                }
                t = probe;
                return;
            }
            default:
                // Reached by encodings that can be measured but not stored, such as # and :.
                ZoException::raise(ZoInvalidArgumentException, "type encoding \"%c\" cannot be archived", c);
        }
        t = probe;
    }

    void encodeValue(const char* type, const void* addr) {
        if (!type || !addr) ZoException::raise(ZoInvalidArgumentException, "encodeValueOfType:at: without type or value");
        auto items = ZoMutableArray::array();
        const char* t = type;
        flatten(t, static_cast<const std::uint8_t*>(addr), items);
        skipQualifiers(t);
        // Raised before putSequential, so a rejected encoding such as ii adds no value to the
        // sequence.
        if (*t) ZoException::raise(ZoInvalidArgumentException, "type encoding \"%s\" holds more than one type", type);
        // A single item is stored bare and any other count as an array. This is unambiguous
        // because flatten never produces an array as an item; decodeValue relies on that.
        putSequential(items->count() == 1 ? items->objectAtIndex(0) : static_cast<ZoObject*>(items.get()));
    }

    // Builds the outer dictionary from the current state and changes nothing in the engine, so it
    // can be called again after more values were encoded. Only the bottom frame goes under $top,
    // so it belongs after the outermost encoding call has returned.
    Ref<ZoData> finish(const char* archiverName, Ref<ZoError>* error) {
        auto root = ZoMutableDictionary::dictionary();
        root->setObject(ZoStr(archiverName), "$archiver");
        root->setObject(ZoNumber::numberWithInt(100000), "$version");
        Frame& top = frames.front();
        if (keyed) {
            root->setObject(top.dict, "$top");
        } else {
            root->setObject(top.values, "$top");
        }
        root->setObject(ZoArray::arrayWithVector(objects), "$objects");
        return ZoPropertyListSerialization::dataWithPropertyList(root, ZoPropertyListBinaryFormat_v1_0, 0, error);
    }

    // -- decoding --

    bool open(const ZoData* data, const char* archiverName, Ref<ZoError>* error) {
        // Problems with the layout are reported through error and a false result. Exceptions start
        // only later, when entries are decoded.
        auto fail = [&](const char* why) {
            ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoCoderReadCorruptError,
                                                            ZoString::stringWithFormat("The archive is not valid: %s", why)));
            return false;
        };
        if (!data) return fail("no data");
        Ref<ZoError> perr;
        auto plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable, nullptr, &perr);
        if (!plist) {
            ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoCoderReadCorruptError,
                                                            ZoString::stringWithFormat("The archive is not valid: %@",
                                                                                       perr ? perr->localizedDescription().get() : nullptr)));
            return false;
        }
        auto* root = cast<ZoDictionary>(plist.get());
        if (!root) return fail("the root is not a dictionary");
        auto* name = cast<ZoString>(root->objectForKey("$archiver"));
        // The name keeps the two formats apart: a sequential archive is refused by the keyed
        // reader and the other way round, as their $top entries have different types.
        if (!name || !name->isEqualToString(std::string_view(archiverName))) return fail("it was not written by this archiver");
        inObjects = cast<ZoArray>(root->objectForKey("$objects"));
        if (!inObjects || inObjects->count() == 0) return fail("no object table");
        InFrame top;
        if (keyed) {
            top.dict = cast<ZoDictionary>(root->objectForKey("$top"));
            if (!top.dict) return fail("no top dictionary");
        } else {
            top.values = cast<ZoArray>(root->objectForKey("$top"));
            if (!top.values) return fail("no top sequence");
        }
        // The first frame and the tables are set up only after every check has passed. The
        // decoding methods need them, so they must not be called when open failed.
        inFrames.push_back(top);
        decoded.resize(inObjects->count());
        state.assign(inObjects->count(), 0);
        return true;
    }

    InFrame& inFrame() { return inFrames.back(); }

    std::uint64_t uidOfValue(ZoObject* v) {
        auto* u = cast<ZoUID>(v);
        if (!u) badArchive("an object reference was expected%s");
        // This range check is what allows object and instance to index the tables directly. A
        // number taken from an archive has to pass through here first.
        if (u->value() >= inObjects->count()) badArchive("object reference out of range%s");
        return u->value();
    }

    Ref<ZoArray> decodeUidArray(ZoDictionary* d, const char* key) {
        auto* a = cast<ZoArray>(d->objectForKey(key));
        if (!a) badArchive("a collection has no %s", key);
        std::vector<Ref<ZoObject>> items;
        items.reserve(a->count());
        for (auto& e : *a) {
            auto o = object(uidOfValue(e.get()));
            // Collections cannot hold nil, so a reference to 0, or to an object whose
            // initWithCoder returned nil, makes the archive invalid.
            if (!o) badArchive("a collection holds nil%s");
            items.push_back(o);
        }
        return ZoArray::arrayWithVector(std::move(items));
    }

    // Returns the object for a table index, building it on first use. Later calls return the same
    // instance, which restores the sharing that ref recorded. The index must come from uidOfValue.
    Ref<ZoObject> object(std::uint64_t uid) {
        if (uid == 0) return nullptr;
        // Links are owning, so a cycle would never be freed: archives hold none.
        if (state[uid] == 1) badArchive("an object refers to itself%s");
        if (state[uid] == 2) return decoded[uid];
        if (++depth > kMaxDepth) badArchive("the archive is nested too deeply%s");
        // Set before the contents are built, so a reference back to this entry from inside it is
        // caught above and does not recurse.
        state[uid] = 1;
        ZoObject* entry = inObjects->objectAtIndex(uid);
        Ref<ZoObject> result;
        if (cast<ZoString>(entry) || cast<ZoNumber>(entry) || (cast<ZoData>(entry))) {
            // Plain strings, numbers and data need no class, so the entry from the property list
            // is itself the result.
            result = entry;
        } else if (auto* d = cast<ZoDictionary>(entry)) {
            result = instance(uid, d);
        } else {
            badArchive("unexpected entry in the object table%s");
        }
        decoded[uid] = result;
        state[uid] = 2;
        --depth;
        return result;
    }

    // Builds one object from its dictionary. The base classes are recognised by name and made
    // here; other names must pass the checks on registration, coding and permission before an
    // instance exists.
    Ref<ZoObject> instance(std::uint64_t, ZoDictionary* d) {
        std::uint64_t cu = uidOfValue(d->objectForKey("$class"));
        // The class entry is read straight from the table and not through object, since it
        // describes a class and is not an object of the graph. Reference 0 leads to the $null
        // text, which is not a dictionary and is refused.
        auto* cls = cast<ZoDictionary>(inObjects->objectAtIndex(cu));
        if (!cls) badArchive("a class entry is malformed%s");
        auto* name = cast<ZoString>(cls->objectForKey("$classname"));
        if (!name) badArchive("a class entry has no name%s");
        std::string n = name->utf8();
        if (n == "ZoMutableString") {
            auto* s = cast<ZoString>(d->objectForKey("ZO.string"));
            if (!s) badArchive("a text has no characters%s");
            return ZoMutableString::stringWithString(s);
        }
        if (n == "ZoMutableData") {
            auto* b = cast<ZoData>(d->objectForKey("ZO.data"));
            if (!b) badArchive("a data object has no bytes%s");
            return ZoMutableData::dataWithData(b);
        }
        if (n == "ZoDate") {
            auto* t = cast<ZoNumber>(d->objectForKey("ZO.time"));
            if (!t) badArchive("a date has no time%s");
            return ZoDate::dateWithTimeIntervalSinceReferenceDate(t->doubleValue());
        }
        if (n == "ZoNull") return ZoNull::null();
        if (n == "ZoArray" || n == "ZoMutableArray") {
            // Contents are gathered in a mutable array, and the archived name decides whether that
            // array or an immutable one made from it is returned. Sets and dictionaries work the
            // same way.
            auto m = ZoMutableArray::array();
            m->setArray(decodeUidArray(d, "ZO.objects"));
            if (n == "ZoArray") return ZoArray::arrayWithArray(m);
            return m;
        }
        if (n == "ZoSet" || n == "ZoMutableSet") {
            auto m = ZoMutableSet::set();
            m->addObjectsFromArray(decodeUidArray(d, "ZO.objects"));
            if (n == "ZoSet") return ZoSet::setWithSet(m);
            return m;
        }
        if (n == "ZoDictionary" || n == "ZoMutableDictionary") {
            auto m = ZoMutableDictionary::dictionary();
            auto keys = decodeUidArray(d, "ZO.keys");
            auto values = decodeUidArray(d, "ZO.objects");
            // The two lists are paired by position, so with unequal lengths the loop would lose
            // values or read past the end.
            if (keys->count() != values->count()) badArchive("a dictionary has unequal keys and values%s");
            for (ZoUInteger k = 0; k < keys->count(); ++k) m->setObject(values->objectAtIndex(k), keys->objectAtIndex(k));
            if (n == "ZoDictionary") return ZoDictionary::dictionaryWithDictionary(m);
            return m;
        }
        ZoClass* c = ZoClass::classNamed(n);
        if (!c || !c->canCreateInstances()) badArchive("class %s is not registered for decoding", n);
        // Checked before anything is made: outside data creates no object
        // of a class that cannot be decoded.
        if (!c->isCodable()) badArchive("class %s cannot be decoded", n);
        if (!permits(c)) badArchive("class %s is not among the classes this reader allows", n);
        // obj stays referenced here while initWithCoder runs. What that method returns, which need
        // not be obj, is the decoded object.
        Ref<ZoObject> obj = c->createInstance();
        auto* coding = dynamic_cast<ZoCoding*>(obj.get());
        if (!coding) badArchive("class %s cannot be decoded", n);
        InFrame f;
        f.dict = d;
        if (!keyed) {
            f.values = cast<ZoArray>(d->objectForKey("$values"));
            if (!f.values) badArchive("an object of class %s has no values", n);
        }
        // While initWithCoder runs, keyed and sequential reads on the coder refer to this object's
        // own dictionary and list. The frame is removed on an exception as well, so the enclosing
        // object's reads still find their own frame.
        inFrames.push_back(f);
        Ref<ZoObject> result;
        try {
            result = coding->initWithCoder(owner);
        } catch (...) {
            inFrames.pop_back();
            throw;
        }
        inFrames.pop_back();
        return result;
    }

    ZoObject* keyedValue(const ZoCoderKey& key) { return inFrame().dict->objectForKey(key.str()); }

    // Returns the next value without a key and moves the position on before the caller decodes it.
    // Decoding a nested object pushes frames and may move the vector, so the reference f must not
    // outlive this call.
    ZoObject* nextSequential() {
        InFrame& f = inFrame();
        if (keyed) {
            ZoObject* v = f.dict->objectForKey("$" + std::to_string(f.seq));
            if (!v) badArchive("the archive holds fewer values than are read%s");
            ++f.seq;
            return v;
        }
        if (f.seq >= f.values->count()) badArchive("the archive holds fewer values than are read%s");
        return f.values->objectAtIndex(f.seq++);
    }

    ZoNumber* number(ZoObject* v) {
        auto* n = cast<ZoNumber>(v);
        if (!n) badArchive("a number was expected%s");
        return n;
    }

    // Mirror of flatten: walks the type and fills the memory at p from the flat list. idx is
    // shared by all nested calls, so {P=c[2s]} takes item 0 for the char and items 1 and 2 for the
    // shorts. Padding bytes are left untouched.
    void unflatten(const char*& t, std::uint8_t* p, ZoArray* in, std::size_t& idx) {
        skipQualifiers(t);
        char c = *t;
        std::size_t size, align;
        const char* probe = t;
        if (!ZoGetSizeAndAlignment(probe, size, align))
            ZoException::raise(ZoInvalidArgumentException, "unreadable type encoding \"%s\"", t);
        auto next = [&]() -> ZoObject* {
            // The type comes from the caller and the list from the archive, so the list may run
            // out at any item.
            if (idx >= in->count()) badArchive("a typed value is shorter than its type%s");
            return in->objectAtIndex(idx++);
        };
        switch (c) {
            // Any number object is accepted, and its accessor does the conversion to the requested
            // type; the type it was written with is not compared.
            case 'c': { signed char v = number(next())->charValue(); std::memcpy(p, &v, 1); break; }
            case 'C': { unsigned char v = number(next())->unsignedCharValue(); std::memcpy(p, &v, 1); break; }
            case 'B': { bool v = number(next())->boolValue(); std::memcpy(p, &v, 1); break; }
            case 's': { short v = number(next())->shortValue(); std::memcpy(p, &v, 2); break; }
            case 'S': { unsigned short v = number(next())->unsignedShortValue(); std::memcpy(p, &v, 2); break; }
            case 'i': { int v = number(next())->intValue(); std::memcpy(p, &v, 4); break; }
            case 'I': { unsigned v = number(next())->unsignedIntValue(); std::memcpy(p, &v, 4); break; }
            case 'l': { long v = number(next())->longValue(); std::memcpy(p, &v, sizeof v); break; }
            case 'L': { unsigned long v = number(next())->unsignedLongValue(); std::memcpy(p, &v, sizeof v); break; }
            case 'q': { long long v = number(next())->longLongValue(); std::memcpy(p, &v, 8); break; }
            case 'Q': { unsigned long long v = number(next())->unsignedLongLongValue(); std::memcpy(p, &v, 8); break; }
            case 'f': { float v = number(next())->floatValue(); std::memcpy(p, &v, 4); break; }
            case 'd': { double v = number(next())->doubleValue(); std::memcpy(p, &v, 8); break; }
            case '*':
                badArchive("C strings are not decoded into raw pointers%s");
            case '@': {
                Ref<ZoObject> o = object(uidOfValue(next()));
                // Raw memory cannot own an object, so the reference is released from o and passes
                // to the caller, who has to release it. A pointer already stored at p is
                // overwritten without being released. Nil is stored as a null pointer.
                ZoObject* raw = o.leak();
                std::memcpy(p, &raw, sizeof raw);
                break;
            }
            case '[': {
                ++t;
                std::size_t n = 0;
                while (*t >= '0' && *t <= '9') n = n * 10 + static_cast<std::size_t>(*t++ - '0');
                const char* elem = t;
                std::size_t es, ea;
                const char* e2 = elem;
                ZoGetSizeAndAlignment(e2, es, ea);
                for (std::size_t k = 0; k < n; ++k) {
                    const char* et = elem;
                    unflatten(et, p + k * es, in, idx);
                }
                t = probe;
                return;
            }
            case '{': {
                ++t;
                while (*t && *t != '=' && *t != '}') ++t;
                if (*t == '=') ++t;
                std::size_t off = 0;
                while (*t && *t != '}') {
                    const char* f = t;
                    std::size_t fs, fa;
                    ZoGetSizeAndAlignment(f, fs, fa);
                    // Same offset rule as in flatten, so each field lands where the compiled
                    // structure has it.
                    off = (off + fa - 1) / fa * fa;
                    unflatten(t, p + off, in, idx);
                    off += fs;
                }
                t = probe;
                return;
            }
            default:
                ZoException::raise(ZoInvalidArgumentException, "type encoding \"%c\" cannot be unarchived", c);
        }
        t = probe;
    }

    void decodeValue(const char* type, void* addr) {
        if (!type || !addr) ZoException::raise(ZoInvalidArgumentException, "decodeValueOfType:at: without type or place");
        ZoObject* v = nextSequential();
        Ref<ZoArray> in;
        // Undoes the shortcut of encodeValue, which stores a single item bare: it is wrapped in an
        // array of one so that unflatten sees a list in either case.
        if (auto* a = cast<ZoArray>(v)) in = a;
        else in = ZoArray::arrayWithObject(v);
        std::size_t idx = 0;
        const char* t = type;
        unflatten(t, static_cast<std::uint8_t*>(addr), in, idx);
        // Items left over mean that the value was written with a larger type, for example [3i]
        // read as [2i]. The memory at addr has already been written when this raises.
        if (idx != in->count()) badArchive("a typed value does not match its type%s");
    }
};

}  // namespace archive_detail

using archive_detail::Engine;

namespace {

// What the keyed and the sequential archivers' class methods share: a
// broken value or archive becomes an error for the callers that take one,
// the archive exceptions for those that do not.
Ref<ZoData> archiveRoot(Engine* e, const char* archiverName, Ref<ZoError>* error,
                        const std::function<void()>& encodeRoot) {
    try {
        encodeRoot();
        return e->finish(archiverName, error);
    } catch (const ZoRaised& r) {
        // Only exceptions of type ZoRaised become an error; others pass through. If finish itself
        // fails, it has filled in error and its null result is returned as it is.
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoCoderInvalidValueError, r.exception()->reason()));
        return nullptr;
    }
}

// For calls that have no error parameter: a failure to write the property list becomes an
// exception with the same description.
Ref<ZoData> finishOrRaise(Engine* e, const char* archiverName) {
    Ref<ZoError> err;
    auto d = e->finish(archiverName, &err);
    if (!d) ZoException::raise(ZoInvalidArchiveOperationException, "%@", err ? err->localizedDescription().get() : nullptr);
    return d;
}

// Exceptions from decoding reach the caller unchanged. A root that was archived as nil is returned
// as null without an exception, where unarchiveOrFail reports it as an error.
template <class Unarchiver, class DecodeRoot>
Ref<ZoObject> unarchiveOrRaise(const ZoData* data, DecodeRoot decodeRoot) {
    Ref<ZoError> err;
    auto u = Unarchiver::unarchiverForReadingWithData(data, &err);
    if (!u)
        ZoException::raise(ZoInvalidUnarchiveOperationException, "%@", err ? err->localizedDescription().get() : nullptr);
    return decodeRoot(u.get());
}

template <class Unarchiver, class DecodeRoot>
Ref<ZoObject> unarchiveOrFail(const ZoData* data, Ref<ZoError>* error, DecodeRoot decodeRoot) {
    try {
        auto u = Unarchiver::unarchiverForReadingWithData(data, error);
        // open has already described the problem in error, so it is not replaced here.
        if (!u) return nullptr;
        auto root = decodeRoot(u.get());
        if (!root)
            ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoCoderValueNotFoundError,
                                                            ZoStr("The archive holds no root object")));
        return root;
    } catch (const ZoRaised& r) {
        ZoSetError(error, ZoError::errorWithDescription(ZoBaseErrorDomain, ZoCoderReadCorruptError, r.exception()->reason()));
        return nullptr;
    }
}

// The key must match the one archivedDataWithRootObject writes.
Ref<ZoObject> keyedRoot(ZoKeyedUnarchiver* u) { return u->decodeObjectForKey("root"); }
Ref<ZoObject> sequentialRoot(ZoUnarchiver* u) { return u->decodeObject(); }

}  // namespace

// ZoKeyedArchiver ---------------------------------------------------------------

ZoKeyedArchiver::ZoKeyedArchiver() : e_(new Engine(true, this)) {}
ZoKeyedArchiver::~ZoKeyedArchiver() { delete e_; }

Ref<ZoData> ZoKeyedArchiver::archivedDataWithRootObject(ZoObject* root, Ref<ZoError>* error) {
    auto a = make<ZoKeyedArchiver>();
    return archiveRoot(a->e_, "ZoKeyedArchiver", error, [&] { a->encodeObject(root, "root"); });
}

bool ZoKeyedArchiver::archiveRootObjectToFile(ZoObject* root, const ZoString* path) {
    auto d = archivedDataWithRootObject(root);
    return d && d->writeToFile(path, true);
}

void ZoKeyedArchiver::encodeObject(ZoObject* object, const ZoCoderKey& key) {
    // The reference is worked out before putKeyed looks up the current frame. Encoding the object
    // may push and pop frames, and by the time the value is stored the frame of the calling object
    // is on top again.
    e_->putKeyed(key, ZoUID::uidWithValue(e_->ref(object)));
}
void ZoKeyedArchiver::encodeBool(bool value, const ZoCoderKey& key) { e_->putKeyed(key, ZoNumber::numberWithBool(value)); }
void ZoKeyedArchiver::encodeInt32(std::int32_t value, const ZoCoderKey& key) {
    e_->putKeyed(key, ZoNumber::numberWithInt(value));
}
void ZoKeyedArchiver::encodeInt64(std::int64_t value, const ZoCoderKey& key) {
    e_->putKeyed(key, ZoNumber::numberWithLongLong(value));
}
void ZoKeyedArchiver::encodeDouble(double value, const ZoCoderKey& key) {
    e_->putKeyed(key, ZoNumber::numberWithDouble(value));
}
void ZoKeyedArchiver::encodeFloat(float value, const ZoCoderKey& key) { e_->putKeyed(key, ZoNumber::numberWithFloat(value)); }
void ZoKeyedArchiver::encodeBytes(const void* bytes, ZoUInteger length, const ZoCoderKey& key) {
    e_->putKeyed(key, ZoData::dataWithBytes(bytes, length));
}
void ZoKeyedArchiver::encodeValueOfType(const char* type, const void* address) { e_->encodeValue(type, address); }
void ZoKeyedArchiver::encodeObject(ZoObject* object) { e_->putSequential(ZoUID::uidWithValue(e_->ref(object))); }
void ZoKeyedArchiver::encodeDataObject(const ZoData* data) {
    // Data passed here is stored in the sequence itself and not in the object table, so it is not
    // shared between uses. Null is written as empty data and comes back as empty data, not as nil.
    e_->putSequential(data ? ZoData::dataWithData(data) : ZoData::data());
}

void ZoKeyedArchiver::finishEncoding() {
    // Builds the archive once. Later calls keep the first result, so values encoded after this are
    // not part of encodedData.
    if (!data_) data_ = finishOrRaise(e_, "ZoKeyedArchiver");
}
Ref<ZoData> ZoKeyedArchiver::encodedData() const { return data_; }

// ZoKeyedUnarchiver -------------------------------------------------------------

ZoKeyedUnarchiver::ZoKeyedUnarchiver() : e_(new Engine(true, this)) {}
ZoKeyedUnarchiver::~ZoKeyedUnarchiver() { delete e_; }

Ref<ZoKeyedUnarchiver> ZoKeyedUnarchiver::unarchiverForReadingWithData(const ZoData* data, Ref<ZoError>* error) {
    auto u = make<ZoKeyedUnarchiver>();
    // This factory opens the archive and so sets up the first frame; a reader made without it has
    // nothing to read from.
    if (!u->e_->open(data, "ZoKeyedArchiver", error)) return nullptr;
    return u;
}

Ref<ZoObject> ZoKeyedUnarchiver::unarchiveObjectWithData(const ZoData* data) {
    return unarchiveOrRaise<ZoKeyedUnarchiver>(data, keyedRoot);
}

Ref<ZoObject> ZoKeyedUnarchiver::unarchiveObjectWithFile(const ZoString* path) {
    auto data = ZoData::dataWithContentsOfFile(path);
    // A file that cannot be read gives null, while a file that can be read but is no valid archive
    // raises.
    if (!data) return nullptr;
    return unarchiveObjectWithData(data);
}

Ref<ZoObject> ZoKeyedUnarchiver::unarchivedObjectWithData(const ZoData* data, Ref<ZoError>* error) {
    return unarchiveOrFail<ZoKeyedUnarchiver>(data, error, keyedRoot);
}

Ref<ZoObject> ZoKeyedUnarchiver::unarchivedObjectOfClasses(const std::vector<ZoClass*>& classes, const ZoData* data,
                                                           Ref<ZoError>* error) {
    return unarchiveOrFail<ZoKeyedUnarchiver>(data, error, [&classes](ZoKeyedUnarchiver* u) {
        // Has to be set before the root is decoded, since decoding the root already creates the
        // objects it refers to.
        u->setAllowedClasses(classes);
        return keyedRoot(u);
    });
}

// Each call replaces the previous list, and null entries are dropped. Once called, the restriction
// stays on, even for an empty list. Objects decoded earlier are not checked again.
void ZoKeyedUnarchiver::setAllowedClasses(const std::vector<ZoClass*>& classes) {
    e_->restricted = true;
    e_->allowed.clear();
    for (ZoClass* c : classes)
        if (c) e_->allowed.push_back(c);
}

// True also for a key whose object was nil, because that is stored as reference 0. This is how a
// caller tells a stored nil from a missing key, as decodeObjectForKey returns null for both.
bool ZoKeyedUnarchiver::containsValueForKey(const ZoCoderKey& key) const { return e_->keyedValue(key) != nullptr; }

Ref<ZoObject> ZoKeyedUnarchiver::decodeObjectForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    if (!v) return nullptr;
    return e_->object(e_->uidOfValue(v));
}
bool ZoKeyedUnarchiver::decodeBoolForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    // In the scalar decoders a missing key gives false or zero, but a value that is present and
    // not a number raises.
    return v ? e_->number(v)->boolValue() : false;
}
std::int32_t ZoKeyedUnarchiver::decodeInt32ForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    if (!v) return 0;
    long long x = e_->number(v)->longLongValue();
    // Read as 64 bits first, so that a value written by encodeInt64 is refused when it does not
    // fit: 2147483648 raises here and does not turn into a negative number.
    if (x < INT32_MIN || x > INT32_MAX) badArchive("value for key %s is out of the 32-bit range", key.str());
    return static_cast<std::int32_t>(x);
}
std::int64_t ZoKeyedUnarchiver::decodeInt64ForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    return v ? e_->number(v)->longLongValue() : 0;
}
double ZoKeyedUnarchiver::decodeDoubleForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    return v ? e_->number(v)->doubleValue() : 0.0;
}
float ZoKeyedUnarchiver::decodeFloatForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    return v ? e_->number(v)->floatValue() : 0.0f;
}
Ref<ZoData> ZoKeyedUnarchiver::decodeBytesForKey(const ZoCoderKey& key) {
    ZoObject* v = e_->keyedValue(key);
    if (!v) return nullptr;
    auto* d = cast<ZoData>(v);
    // A missing key gives null, but a value of another type raises. Objects stored with
    // encodeObject are references, so data written that way is refused here too.
    if (!d) badArchive("value for key %s is not bytes", key.str());
    return d;
}
void ZoKeyedUnarchiver::decodeValueOfType(const char* type, void* address) { e_->decodeValue(type, address); }
// nextSequential has already moved past the reference when object runs, so reads made by the
// nested initWithCoder do not disturb this position.
Ref<ZoObject> ZoKeyedUnarchiver::decodeObject() { return e_->object(e_->uidOfValue(e_->nextSequential())); }
Ref<ZoData> ZoKeyedUnarchiver::decodeDataObject() {
    auto* d = cast<ZoData>(e_->nextSequential());
    if (!d) badArchive("a data object was expected%s");
    return d;
}

// ZoArchiver / ZoUnarchiver -------------------------------------------------------

ZoArchiver::ZoArchiver() : e_(new Engine(false, this)) {}
ZoArchiver::~ZoArchiver() { delete e_; }

Ref<ZoData> ZoArchiver::archivedDataWithRootObject(ZoObject* root, Ref<ZoError>* error) {
    auto a = make<ZoArchiver>();
    return archiveRoot(a->e_, "ZoArchiver", error, [&] { a->encodeObject(root); });
}
void ZoArchiver::encodeValueOfType(const char* type, const void* address) { e_->encodeValue(type, address); }
void ZoArchiver::encodeObject(ZoObject* object) { e_->putSequential(ZoUID::uidWithValue(e_->ref(object))); }
void ZoArchiver::encodeDataObject(const ZoData* data) {
    e_->putSequential(data ? ZoData::dataWithData(data) : ZoData::data());
}
// Builds the archive anew on each call and, unlike finishEncoding, keeps no result, so values
// encoded in between show up in the next one.
Ref<ZoData> ZoArchiver::archiverData() { return finishOrRaise(e_, "ZoArchiver"); }

ZoUnarchiver::ZoUnarchiver() : e_(new Engine(false, this)) {}
ZoUnarchiver::~ZoUnarchiver() { delete e_; }

Ref<ZoUnarchiver> ZoUnarchiver::unarchiverForReadingWithData(const ZoData* data, Ref<ZoError>* error) {
    auto u = make<ZoUnarchiver>();
    if (!u->e_->open(data, "ZoArchiver", error)) return nullptr;
    return u;
}
Ref<ZoObject> ZoUnarchiver::unarchiveObjectWithData(const ZoData* data) {
    return unarchiveOrRaise<ZoUnarchiver>(data, sequentialRoot);
}
Ref<ZoObject> ZoUnarchiver::unarchivedObjectWithData(const ZoData* data, Ref<ZoError>* error) {
    return unarchiveOrFail<ZoUnarchiver>(data, error, sequentialRoot);
}
void ZoUnarchiver::decodeValueOfType(const char* type, void* address) { e_->decodeValue(type, address); }
Ref<ZoObject> ZoUnarchiver::decodeObject() { return e_->object(e_->uidOfValue(e_->nextSequential())); }
Ref<ZoData> ZoUnarchiver::decodeDataObject() {
    auto* d = cast<ZoData>(e_->nextSequential());
    if (!d) badArchive("a data object was expected%s");
    return d;
}
// Looks at the frame on top: inside initWithCoder it tells whether that object's values are used
// up, outside it whether the top sequence is. It needs a reader whose open succeeded, since that
// puts the first frame in place.
bool ZoUnarchiver::isAtEnd() const {
    auto& f = e_->inFrames.back();
    return f.values && f.seq >= f.values->count();
}

}  // namespace zo
