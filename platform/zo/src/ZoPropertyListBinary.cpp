// Binary property lists ("bplist00").

#include <cmath>
#include <cstring>
#include <string>

#include "object_batch.hpp"
#include "plist_kind.hpp"
#include "unicode_util.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoString.hpp"

namespace zo::plist_detail {

namespace {

// Big-endian integers of 1, 2, 4 or 8 bytes, written at p; the end. Each
// width spelled out, so that it is one store.
template <int Bytes>
std::uint8_t* putBEOf(std::uint8_t* p, std::uint64_t v) {
    for (int k = 0; k < Bytes; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * (Bytes - 1 - k)));
    return p + Bytes;
}

std::uint8_t* putBE(std::uint8_t* p, std::uint64_t v, int bytes) {
    switch (bytes) {
        case 1: return putBEOf<1>(p, v);
        case 2: return putBEOf<2>(p, v);
        case 4: return putBEOf<4>(p, v);
        case 8: return putBEOf<8>(p, v);
        default:
            for (int k = 0; k < bytes; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - k)));
            return p + bytes;
    }
}

int bytesFor(std::uint64_t v) {
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFFull) return 4;
    return 8;
}

// At most 9 bytes.
std::uint8_t* putInt(std::uint8_t* p, std::uint64_t v) {
    int n = bytesFor(v);
    *p++ = static_cast<std::uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3));
    return putBE(p, v, n);
}

// At most 10 bytes.
std::uint8_t* putMarker(std::uint8_t* p, unsigned kind, std::uint64_t count) {
    if (count < 15) {
        *p++ = static_cast<std::uint8_t>(kind | count);
        return p;
    }
    *p++ = static_cast<std::uint8_t>(kind | 0x0F);
    return putInt(p, count);
}

std::size_t markerSize(std::uint64_t count) { return count < 15 ? 1 : 2 + static_cast<std::size_t>(bytesFor(count)); }

std::uint8_t* putDouble(std::uint8_t* p, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return putBEOf<8>(p, bits);
}

// A leaf's bytes sit in Writer::arena; a container's references in
// Writer::refs (a dictionary's keys, then its values).
struct Node {
    std::uint64_t at;  // a leaf's bytes, or a container's references
    std::uint64_t size : 62;
    std::uint64_t kind : 2;  // kLeaf, kArray or kDictionary
};
enum : unsigned { kLeaf, kArray, kDictionary };

// The distinct leaves written so far, found by their bytes: an open table of
// node numbers (node-based maps were most of the writer's time). A slot is
// 8 bytes, so that the table of a large list stays small in the cache.
class LeafTable {
public:
    LeafTable() { slots_.assignZeroed(64); }

    static std::uint32_t hashOf(const std::uint8_t* bytes, std::size_t size) {
        std::uint64_t full = hashBytes(bytes, size);
        return static_cast<std::uint32_t>(full ^ (full >> 32)) | 1;
    }

    // Asks for the first slot a leaf of this hash looks at: a large list's
    // table is far bigger than the cache, and each leaf's look-up would
    // otherwise wait for memory.
    void prefetchFor(std::uint32_t h) const { prefetch(&slots_[h & (slots_.size() - 1)]); }
    // Whether the table has outgrown the cache (below that, asking early
    // costs more than it saves).
    bool large() const { return slots_.size() >= kLarge; }

    // The node of a leaf with these bytes (of hash h), or `fresh` (recorded)
    // if none.
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((always_inline))
#endif
    std::uint64_t findOrAdd(const std::uint8_t* bytes, std::size_t size, std::uint32_t h, const std::uint8_t* arena,
                            const Node* nodes, std::uint64_t fresh) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.hash) {
                s = {h, static_cast<std::uint32_t>(fresh)};
                if (++used_ * 2 > slots_.size()) grow();
                return fresh;
            }
            if (s.hash == h) {
                const Node& n = nodes[s.node];
                if (n.size == size && same(arena + n.at, bytes, size)) return s.node;
            }
        }
    }

private:
    // Leaves are mostly short: compared in at most two reads of each side
    // (they may overlap), not through a call.
    static bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        if (n >= 8) return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
                           load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
        if (n >= 4) return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
                           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
        return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
    }
    template <class U>
    static U load(const std::uint8_t* p) {
        U v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    struct Slot {
        std::uint32_t hash = 0;  // 0: empty (stored hashes are odd)
        std::uint32_t node = 0;
    };
    void grow() {
        Block<Slot> old;
        old.assignZeroed(slots_.size() * 2);
        old.swap(slots_);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < old.size(); ++k) {
            const Slot& s = old[k];
            if (!s.hash) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].hash) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    static constexpr std::size_t kLarge = std::size_t{1} << 18;  // 2 MB of slots
    Block<Slot> slots_;
    std::size_t used_ = 0;
};

struct Writer {
    // Once the leaf table is large, children are worked out a batch at a
    // time before any is looked up: their table slots are asked for
    // together, and the waits on memory overlap. An array's items are asked
    // for a batch ahead.
    static constexpr std::size_t kBatch = 16;
    Block<Node> nodes;
    Block<std::uint8_t> arena;  // every distinct leaf's bytes, one after another
    Block<std::uint32_t> refs;  // every container's references, one after another
    LeafTable leaves;
    std::vector<const ZoObject*> path;
    std::vector<const ZoObject*> keys, values;  // scratch for dictionaries, used as a stack
    KindCache kinds;
    std::string failure;

    // A child worked out ahead: a leaf's bytes (in `earlyBytes`) and hash,
    // kept for its look-up. Both are used as a stack by the containers being
    // written.
    struct Early {
        std::size_t at, size;
        std::uint32_t hash;
        Kind kind;  // Kind::Other for nil
        bool leaf;
    };
    Block<Early> early;
    Block<std::uint8_t> earlyBytes;

    // Appends a leaf's bytes to `to`; false for containers and other
    // objects. Inline in flatten, where it is most of the work.
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((always_inline))
#endif
    static bool leafBytes(Block<std::uint8_t>& to, const ZoObject* o, Kind kind) {
        switch (kind) {
            case Kind::String: {
                const auto& u = static_cast<const ZoString*>(o)->u16();
                std::size_t n = u.size();
                const char16_t* c = u.data();
                // Written as ASCII in one pass, and again as UTF-16 if it was
                // not (the marker's size depends on the count alone).
                std::uint8_t* start = to.room(10 + 2 * n);
                std::uint8_t* p = putMarker(start, 0x50, n);
                unsigned seen = 0;
                for (std::size_t k = 0; k < n; ++k) {
                    seen |= c[k];
                    p[k] = static_cast<std::uint8_t>(c[k]);
                }
                if (seen < 0x80) {
                    to.advance(p + n);
                    return true;
                }
                *start = static_cast<std::uint8_t>(0x60 | (*start & 0x0F));
                for (std::size_t k = 0; k < n; ++k) {
                    p[2 * k] = static_cast<std::uint8_t>(c[k] >> 8);
                    p[2 * k + 1] = static_cast<std::uint8_t>(c[k] & 0xFF);
                }
                to.advance(p + 2 * n);
                return true;
            }
            case Kind::Number: {
                auto* n = static_cast<const ZoNumber*>(o);
                std::uint8_t* p = to.room(17);
                if (n->isBoolean()) {
                    *p++ = n->boolValue() ? 0x09 : 0x08;
                } else if (n->kind() == ZoNumber::Kind::Float) {
                    *p++ = 0x22;
                    float f = n->floatValue();
                    std::uint32_t bits;
                    std::memcpy(&bits, &f, 4);
                    p = putBEOf<4>(p, bits);
                } else if (n->isReal()) {
                    *p++ = 0x23;
                    p = putDouble(p, n->doubleValue());
                } else if (n->isLargeUnsigned()) {
                    *p++ = 0x14;
                    p = putBEOf<8>(p, 0);
                    p = putBEOf<8>(p, n->unsignedLongLongValue());
                } else {
                    long long v = n->longLongValue();
                    if (v < 0) {
                        *p++ = 0x13;
                        p = putBEOf<8>(p, static_cast<std::uint64_t>(v));
                    } else {
                        // 8-byte values are read as signed, so a positive one
                        // that needs 8 bytes is fine: it is at most INT64_MAX.
                        p = putInt(p, static_cast<std::uint64_t>(v));
                    }
                }
                to.advance(p);
                return true;
            }
            case Kind::Data: {
                auto* d = static_cast<const ZoData*>(o);
                std::size_t n = d->length();
                std::uint8_t* p = putMarker(to.room(10 + n), 0x40, n);
                if (n) std::memcpy(p, d->bytes(), n);
                to.advance(p + n);
                return true;
            }
            case Kind::Date: {
                std::uint8_t* p = to.room(9);
                *p++ = 0x33;
                to.advance(putDouble(p, static_cast<const ZoDate*>(o)->timeIntervalSinceReferenceDate()));
                return true;
            }
            case Kind::UID: {
                auto* u = static_cast<const ZoUID*>(o);
                int n = bytesFor(u->value());
                std::uint8_t* p = to.room(9);
                *p++ = static_cast<std::uint8_t>(0x80 | (n - 1));
                to.advance(putBE(p, u->value(), n));
                return true;
            }
            default:
                return false;
        }
    }

    void workOut(const ZoObject* o) {
        Early e{earlyBytes.size(), 0, 0, Kind::Other, false};
        if (o) {
            e.kind = kinds.of(o);
            if ((e.leaf = leafBytes(earlyBytes, o, e.kind))) {
                e.size = earlyBytes.size() - e.at;
                e.hash = LeafTable::hashOf(earlyBytes.data() + e.at, e.size);
                leaves.prefetchFor(e.hash);
            }
        }
        early.push_back(e);
    }

    bool room(int depth) {
        if (depth > ZoPropertyListSerialization::kMaxDepth) {
            failure = "The property list is nested too deeply";
            return false;
        }
        if (nodes.size() >= 0xFFFFFFFFu) {
            failure = "The property list holds too many objects";
            return false;
        }
        return true;
    }

    // A worked-out leaf: an equal one written already, or a new node.
    bool addLeaf(const Early& e, int depth, std::uint64_t& index) {
        if (!room(depth)) return false;
        const std::uint8_t* bytes = earlyBytes.data() + e.at;
        index = leaves.findOrAdd(bytes, e.size, e.hash, arena.data(), nodes.data(), nodes.size());
        if (index == nodes.size()) {
            std::size_t at = arena.size();
            std::memcpy(arena.extend(e.size), bytes, e.size);
            nodes.push_back(Node{at, e.size, kLeaf});
        }
        return true;
    }

    // A container's children, child(i) for i below count, their references
    // from refs[first]; those below `keysEnd` are keys.
    template <class Child>
    bool children(std::size_t count, std::size_t keysEnd, std::size_t first, int depth, Child&& child) {
        for (std::size_t j = 0; j < count; j += kBatch) {
            std::size_t m = std::min(kBatch, count - j);
            if (!leaves.large()) {
                for (std::size_t i = j; i < j + m; ++i) {
                    const ZoObject* c = child(i);
                    Kind kind = c ? kinds.of(c) : Kind::Other;
                    if (i < keysEnd && kind != Kind::String) {
                        failure = "Dictionary keys must be texts";
                        return false;
                    }
                    std::uint64_t index;
                    if (!flattenAs(c, kind, depth, index)) return false;
                    refs[first + i] = static_cast<std::uint32_t>(index);
                }
                continue;
            }
            std::size_t base = early.size(), bytesBase = earlyBytes.size();
            for (std::size_t k = 0; k < m; ++k) workOut(child(j + k));
            for (std::size_t k = 0; k < m; ++k) {
                std::size_t i = j + k;
                // Deeper containers may have moved `early`: copied, not held.
                Early e = early[base + k];
                if (i < keysEnd && e.kind != Kind::String) {
                    failure = "Dictionary keys must be texts";
                    return false;
                }
                std::uint64_t index;
                if (!(e.leaf ? addLeaf(e, depth, index) : flattenAs(child(i), e.kind, depth, index))) return false;
                refs[first + i] = static_cast<std::uint32_t>(index);
            }
            early.truncate(base);
            earlyBytes.truncate(bytesBase);
        }
        return true;
    }

    bool flatten(const ZoObject* o, int depth, std::uint64_t& index) {
        return flattenAs(o, o ? kinds.of(o) : Kind::Other, depth, index);
    }

    // The same, the object's kind known (Kind::Other for nil).
    bool flattenAs(const ZoObject* o, Kind kind, int depth, std::uint64_t& index) {
        if (!o) {
            failure = "A property list cannot hold nil";
            return false;
        }
        if (!room(depth)) return false;
        // The leaf is written at the arena's end and taken back if an equal
        // one is there already.
        std::size_t at = arena.size();
        if (leafBytes(arena, o, kind)) {
            std::size_t size = arena.size() - at;
            const std::uint8_t* bytes = arena.data() + at;
            index = leaves.findOrAdd(bytes, size, LeafTable::hashOf(bytes, size), arena.data(), nodes.data(), nodes.size());
            if (index != nodes.size()) {
                arena.truncate(at);
                return true;
            }
            nodes.push_back(Node{at, size, kLeaf});
            return true;
        }
        if (kind != Kind::Array && kind != Kind::Dictionary) {
            failure = std::string("Objects of class ") + o->className() + " cannot be written in a property list";
            return false;
        }
        for (auto* p : path)
            if (p == o) {
                failure = "The property list contains itself";
                return false;
            }
        path.push_back(o);
        index = nodes.size();
        std::size_t first = refs.size();
        if (kind == Kind::Array) {
            auto* a = static_cast<const ZoArray*>(o);
            std::size_t n = a->count();
            nodes.push_back(Node{first, n, kArray});
            refs.extend(n);
            auto it = a->begin();
            for (std::size_t k = 0; k < n && k < kBatch; ++k) prefetch(it[static_cast<std::ptrdiff_t>(k)].get());
            if (!children(n, 0, first, depth + 1, [&](std::size_t i) {
                    if (i + kBatch < n) prefetch(it[static_cast<std::ptrdiff_t>(i + kBatch)].get());
                    return it[static_cast<std::ptrdiff_t>(i)].get();
                }))
                return false;
        } else {
            // The dictionary is not changed while it is written, so its live
            // table can be walked.
            auto* d = static_cast<const ZoDictionary*>(o);
            std::size_t base = keys.size();
            d->forEachUnsafe([&](ZoObject* k, ZoObject* v) {
                keys.push_back(k);
                values.push_back(v);
            });
            std::size_t n = keys.size() - base;
            for (std::size_t k = 0; k < n; ++k) {
                prefetch(keys[base + k]);
                prefetch(values[base + k]);
            }
            nodes.push_back(Node{first, 2 * n, kDictionary});
            refs.extend(2 * n);
            // Keys, then values. Deeper dictionaries may have moved the
            // scratch: indexed anew.
            bool ok = children(2 * n, n, first, depth + 1,
                               [&](std::size_t i) { return i < n ? keys[base + i] : values[base + i - n]; });
            keys.resize(base);
            values.resize(base);
            if (!ok) return false;
        }
        path.pop_back();
        return true;
    }
};

// Reading ---------------------------------------------------------------------

struct Reader {
    const std::uint8_t* b;
    std::size_t len;
    std::size_t tableEnd;  // objects live in [8, tableEnd)
    int offsetSize, refSize;
    std::uint64_t count;
    // Per object, side by side (one cache line, not three, per look-up).
    struct Slot {
        ZoObject* done;
        std::uint64_t offset : 61;  // below the offset table, so below 2^30
        std::uint64_t state : 3;  // kNew, kBusy, kDone or kText
    };
    std::vector<Slot> slots;
    ZoPropertyListMutabilityOptions options;
    // Whether `done` holds a link. It need not: what is read is held by the
    // containers being read until the top object is, so holding it again
    // (and letting go of every object once more at the end, each one gone
    // cold by then) is needed only when a container can drop an object it
    // is given: a dictionary given a key twice or a key it copies (a
    // mutable text), a set an object twice. The first is known from the
    // options; a read that meets one of the others is started again
    // holding links.
    bool holds = false;
    bool dropped = false;
    std::string failure;
    // A dictionary's entries as they are read, one reused list per depth
    // (nested dictionaries are read while an outer one is half read).
    std::vector<std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>> entries;
    // Where the objects read are made.
    detail::ObjectBatch batch;

    enum : std::uint8_t { kNew, kBusy, kDone, kText };

    Reader(const std::uint8_t* bytes, std::size_t length, std::size_t objectsEnd, int offsetBytes, int refBytes,
           std::uint64_t objects, ZoPropertyListMutabilityOptions opts, bool holdLinks)
        : b(bytes), len(length), tableEnd(objectsEnd), offsetSize(offsetBytes), refSize(refBytes), count(objects),
          options(opts), holds(holdLinks), batch(objects) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
        if (holds)
            for (auto& s : slots)
                if (s.done) s.done->release();
    }

    // A container that holds fewer objects than it was given.
    bool droppedSome() {
        if (!holds) dropped = true;
        return holds;
    }

    bool fail(const std::string& why) {
        if (failure.empty()) failure = why;
        return false;
    }

    static std::uint64_t be(const std::uint8_t* p, int n) {
        switch (n) {
            case 1: return p[0];
            case 2: return static_cast<std::uint64_t>(p[0]) << 8 | p[1];
            case 4:
                return static_cast<std::uint64_t>(p[0]) << 24 | static_cast<std::uint64_t>(p[1]) << 16 |
                       static_cast<std::uint64_t>(p[2]) << 8 | p[3];
            case 8: {
                std::uint64_t v = 0;
                for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
                return v;
            }
            default: {
                std::uint64_t v = 0;
                for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
                return v;
            }
        }
    }

    bool need(std::size_t at, std::uint64_t n) const { return at <= tableEnd && n <= tableEnd - at; }

    // Count after a marker whose low nibble is 0xF.
    bool countAt(std::size_t& at, unsigned low, std::uint64_t& n) {
        if (low != 0x0F) {
            n = low;
            return true;
        }
        if (!need(at, 1)) return fail("Truncated count");
        unsigned m = b[at++];
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail("Malformed count");
        int w = 1 << (m & 0x0F);
        if (!need(at, static_cast<std::uint64_t>(w))) return fail("Truncated count");
        n = be(b + at, w);
        at += static_cast<std::size_t>(w);
        return true;
    }

#if defined(__GNUC__) || defined(__clang__)
    __attribute__((always_inline))
#endif
    bool ref(std::size_t at, std::uint64_t& r) {
        const std::uint8_t* p = b + at;
        switch (refSize) {
            case 1: r = p[0]; break;
            case 2: r = static_cast<std::uint64_t>(p[0]) << 8 | p[1]; break;
            default: r = be(p, refSize);
        }
        if (r >= count) return fail("Object reference out of range");
        return true;
    }

    // `text`, when given, is told whether the object is a text.
    Ref<ZoObject> object(std::uint64_t index, int depth, bool* text = nullptr) {
        Slot& slot = slots[index];
        unsigned st = static_cast<unsigned>(slot.state);
        if (st >= kDone) {
            if (st == kText) {
                if (text) *text = true;
                // A text is made by this read (keys and repeated leaves are
                // the links handed out most).
                detail::Unshared::retain(slot.done);
                return Ref<ZoObject>::adopt(slot.done);
            }
            if (text) *text = false;
            return Ref<ZoObject>(slot.done);
        }
        if (st == kBusy) return fail("The property list refers to itself"), nullptr;
        if (depth > ZoPropertyListSerialization::kMaxDepth) return fail("The property list is nested too deeply"), nullptr;
        slot.state = kBusy;
        bool isText = false;
        Ref<ZoObject> o = parse(static_cast<std::size_t>(slot.offset), depth, isText);
        if (!o) return nullptr;
        // `slots` does not grow, so `slot` still stands.
        slot.state = isText ? kText : kDone;
        if (text) *text = isText;
        if (holds) o->retain();
        slot.done = o.get();
        return o;
    }

    Ref<ZoObject> parse(std::size_t at, int depth, bool& isText) {
        if (!need(at, 1)) return fail("Object offset out of range"), nullptr;
        unsigned m = b[at++];
        unsigned hi = m & 0xF0, low = m & 0x0F;
        switch (hi) {
            case 0x00:
                if (m == 0x08) return ZoNumber::numberWithBool(false);
                if (m == 0x09) return ZoNumber::numberWithBool(true);
                return fail("Unsupported object (null or fill)"), nullptr;
            case 0x10: {
                if (low > 4) return fail("Integer too wide"), nullptr;
                int w = 1 << low;
                if (!need(at, static_cast<std::uint64_t>(w))) return fail("Truncated integer"), nullptr;
                if (w == 16) {
                    std::uint64_t high = be(b + at, 8), v = be(b + at + 8, 8);
                    if (high == 0) {
                        if (v > static_cast<std::uint64_t>(INT64_MAX)) return batch.number(ZoNumber::Kind::UnsignedLongLong, v);
                        return batch.number(ZoNumber::Kind::LongLong, static_cast<long long>(v));
                    }
                    if (high == ~0ull && v > static_cast<std::uint64_t>(INT64_MAX))
                        return batch.number(ZoNumber::Kind::LongLong, static_cast<long long>(v));
                    return fail("Integer out of the 64-bit range"), nullptr;
                }
                return batch.number(ZoNumber::Kind::LongLong, static_cast<long long>(be(b + at, w)));
            }
            case 0x20: {
                if (low == 2) {
                    if (!need(at, 4)) return fail("Truncated real"), nullptr;
                    std::uint32_t bits = static_cast<std::uint32_t>(be(b + at, 4));
                    float f;
                    std::memcpy(&f, &bits, 4);
                    return batch.number(ZoNumber::Kind::Float, f);
                }
                if (low == 3) {
                    if (!need(at, 8)) return fail("Truncated real"), nullptr;
                    std::uint64_t bits = be(b + at, 8);
                    double d;
                    std::memcpy(&d, &bits, 8);
                    return batch.number(ZoNumber::Kind::Double, d);
                }
                return fail("Unsupported real width"), nullptr;
            }
            case 0x30: {
                if (m != 0x33 || !need(at, 8)) return fail("Malformed date"), nullptr;
                std::uint64_t bits = be(b + at, 8);
                double d;
                std::memcpy(&d, &bits, 8);
                return batch.make<ZoDate>(d);
            }
            case 0x40: {
                std::uint64_t n;
                if (!countAt(at, low, n)) return nullptr;
                if (!need(at, n)) return fail("Truncated data"), nullptr;
                std::vector<std::uint8_t> bytes(b + at, b + at + n);
                if (options == ZoPropertyListMutableContainersAndLeaves) return batch.make<ZoMutableData>(std::move(bytes));
                return batch.make<ZoData>(std::move(bytes));
            }
            case 0x50:
            case 0x60:
            case 0x70: {
                std::uint64_t n;
                if (!countAt(at, low, n)) return nullptr;
                std::u16string u;
                if (hi == 0x50) {
                    if (!need(at, n)) return fail("Truncated text"), nullptr;
                    u.assign(b + at, b + at + n);
                } else if (hi == 0x60) {
                    if (n > tableEnd / 2 || !need(at, n * 2)) return fail("Truncated text"), nullptr;
                    u.resize(n);
                    for (std::uint64_t k = 0; k < n; ++k) u[k] = static_cast<char16_t>(be(b + at + 2 * k, 2));
                } else {
                    if (!need(at, n)) return fail("Truncated text"), nullptr;
                    if (!uni::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(b + at), n), u))
                        return fail("Text is not valid UTF-8"), nullptr;
                }
                isText = true;
                if (options == ZoPropertyListMutableContainersAndLeaves) return batch.make<ZoMutableString>(std::move(u));
                return batch.make<ZoString>(std::move(u));
            }
            case 0x80: {
                int w = static_cast<int>(low) + 1;
                if (w > 8 || !need(at, static_cast<std::uint64_t>(w))) return fail("Malformed object reference"), nullptr;
                return batch.make<ZoUID>(be(b + at, w));
            }
            case 0xA0:
            case 0xC0: {
                std::uint64_t n;
                if (!countAt(at, low, n)) return nullptr;
                if (n > tableEnd || !need(at, n * static_cast<std::uint64_t>(refSize))) return fail("Truncated array"), nullptr;
                std::vector<Ref<ZoObject>> items;
                items.reserve(n);
                for (std::uint64_t k = 0; k < n; ++k) {
                    std::uint64_t r;
                    if (!ref(at + k * static_cast<std::uint64_t>(refSize), r)) return nullptr;
                    auto v = object(r, depth + 1);
                    if (!v) return nullptr;
                    items.push_back(std::move(v));
                }
                if (hi == 0xC0) {
                    auto ms = ZoMutableSet::set();
                    for (auto& i : items) ms->addObject(i);
                    if (ms->count() != items.size() && !droppedSome()) return nullptr;
                    if (options == ZoPropertyListImmutable) return ZoSet::setWithSet(ms);
                    return ms;
                }
                if (options == ZoPropertyListImmutable) return batch.make<ZoArray>(std::move(items));
                return batch.make<ZoMutableArray>(std::move(items));
            }
            case 0xD0: {
                std::uint64_t n;
                if (!countAt(at, low, n)) return nullptr;
                if (n > tableEnd || !need(at, n * 2 * static_cast<std::uint64_t>(refSize)))
                    return fail("Truncated dictionary"), nullptr;
                auto d = static_cast<std::size_t>(depth);
                if (entries.size() <= d) entries.resize(d + 1);
                entries[d].clear();
                entries[d].reserve(n);
                for (std::uint64_t k = 0; k < n; ++k) {
                    std::uint64_t kr, vr;
                    if (!ref(at + k * static_cast<std::uint64_t>(refSize), kr) ||
                        !ref(at + (n + k) * static_cast<std::uint64_t>(refSize), vr))
                        return nullptr;
                    bool text = false;
                    auto key = object(kr, depth + 1, &text);
                    if (!key) return nullptr;
                    if (!text) return fail("Dictionary key is not a text"), nullptr;
                    auto v = object(vr, depth + 1);
                    if (!v) return nullptr;
                    // Deeper reads may have grown `entries`: it is indexed anew.
                    entries[d].emplace_back(std::move(key), std::move(v));
                }
                Ref<ZoDictionary> made;
                if (options == ZoPropertyListImmutable) made = batch.dictionary<ZoDictionary>(std::move(entries[d]));
                else made = batch.dictionary<ZoMutableDictionary>(std::move(entries[d]));
                entries[d].clear();
                if (made->count() != n && !droppedSome()) return nullptr;
                return made;
            }
            default:
                return fail("Unknown object type"), nullptr;
        }
    }
};

// A leaf's bytes, mostly short: in at most two copies of each side (they may
// overlap), not through a call.
inline void copyLeaf(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    auto copy = [&](auto word) {
        std::memcpy(&word, from, sizeof word);
        std::memcpy(to, &word, sizeof word);
        std::memcpy(&word, from + n - sizeof word, sizeof word);
        std::memcpy(to + n - sizeof word, &word, sizeof word);
    };
    if (n > 16)
        std::memcpy(to, from, n);
    else if (n >= 8)
        copy(std::uint64_t{});
    else if (n >= 4)
        copy(std::uint32_t{});
    else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// The objects in node order after the header, and their offsets from
// `offset` (OffSize bytes each); the end of the offsets.
template <int OffSize>
std::uint8_t* putObjects(std::uint8_t* out, const Node* nodes, std::size_t n, const std::uint8_t* arena,
                         const std::uint32_t* refs, int refSize, std::uint8_t* offset) {
    std::uint8_t* p = out + 8;
    for (std::size_t j = 0; j < n; ++j) {
        const Node& node = nodes[j];
        offset = putBEOf<OffSize>(offset, static_cast<std::uint64_t>(p - out));
        if (node.kind == kLeaf) {
            copyLeaf(p, arena + node.at, node.size);
            p += node.size;
            continue;
        }
        std::uint64_t c = node.kind == kArray ? node.size : node.size / 2;
        p = putMarker(p, node.kind == kArray ? 0xA0 : 0xD0, c);
        const std::uint32_t* r = refs + node.at;
        switch (refSize) {
            case 1:
                for (std::size_t k = 0; k < node.size; ++k) *p++ = static_cast<std::uint8_t>(r[k]);
                break;
            case 2:
                for (std::size_t k = 0; k < node.size; ++k, p += 2) {
                    p[0] = static_cast<std::uint8_t>(r[k] >> 8);
                    p[1] = static_cast<std::uint8_t>(r[k]);
                }
                break;
            case 4:
                for (std::size_t k = 0; k < node.size; ++k, p += 4) {
                    p[0] = static_cast<std::uint8_t>(r[k] >> 24);
                    p[1] = static_cast<std::uint8_t>(r[k] >> 16);
                    p[2] = static_cast<std::uint8_t>(r[k] >> 8);
                    p[3] = static_cast<std::uint8_t>(r[k]);
                }
                break;
            default:
                for (std::size_t k = 0; k < node.size; ++k) p = putBE(p, r[k], refSize);
        }
    }
    return offset;
}

}  // namespace

Ref<ZoData> writeBinary(const ZoObject* plist, Ref<ZoError>* err) {
    Writer w;
    std::uint64_t top;
    if (!w.flatten(plist, 0, top)) {
        ZoSetError(err, error(ZoPropertyListWriteInvalidError, "%s", w.failure.c_str()));
        return nullptr;
    }
    // The size is known before a byte is written, so the output is made once.
    std::uint64_t n = w.nodes.size();
    int refSize = bytesFor(n ? n - 1 : 0);
    std::size_t tableAt = 8 + w.arena.size();
    const Node* nodes = w.nodes.data();
    for (std::size_t k = 0; k < n; ++k)
        if (nodes[k].kind != kLeaf) {
            std::uint64_t c = nodes[k].kind == kArray ? nodes[k].size : nodes[k].size / 2;
            tableAt += markerSize(c) + nodes[k].size * static_cast<std::size_t>(refSize);
        }
    int offSize = bytesFor(tableAt);
    std::vector<std::uint8_t> out = freshBytes(tableAt + n * static_cast<std::size_t>(offSize) + 32);
    std::memcpy(out.data(), "bplist00", 8);
    std::uint8_t* p;
    std::uint8_t* offset = out.data() + tableAt;
    const std::uint8_t* arena = w.arena.data();
    const std::uint32_t* refs = w.refs.data();
    switch (offSize) {
        case 1: offset = putObjects<1>(out.data(), nodes, n, arena, refs, refSize, offset); break;
        case 2: offset = putObjects<2>(out.data(), nodes, n, arena, refs, refSize, offset); break;
        case 4: offset = putObjects<4>(out.data(), nodes, n, arena, refs, refSize, offset); break;
        default: offset = putObjects<8>(out.data(), nodes, n, arena, refs, refSize, offset); break;
    }
    p = offset;
    std::memset(p, 0, 6);
    p += 6;
    *p++ = static_cast<std::uint8_t>(offSize);
    *p++ = static_cast<std::uint8_t>(refSize);
    p = putBE(p, n, 8);
    p = putBE(p, top, 8);
    putBE(p, tableAt, 8);
    return ZoData::dataWithVector(std::move(out));
}

Ref<ZoObject> readBinary(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* err) {
    const std::uint8_t* b = data->bytes();
    std::size_t len = data->length();
    auto bad = [&](const std::string& why) -> Ref<ZoObject> {
        ZoSetError(err, error(ZoPropertyListReadCorruptError, "Malformed binary property list: %s", why.c_str()));
        return nullptr;
    };
    if (len < 8 + 32 || std::memcmp(b, "bplist00", 8) != 0) return bad("too short or wrong header");
    const std::uint8_t* t = b + len - 32;
    int offSize = t[6], refSize = t[7];
    std::uint64_t count = Reader::be(t + 8, 8), top = Reader::be(t + 16, 8), tableAt = Reader::be(t + 24, 8);
    if (offSize < 1 || offSize > 8 || refSize < 1 || refSize > 8) return bad("bad integer sizes in the trailer");
    if (count == 0 || top >= count) return bad("bad object count or top object");
    std::size_t trailerAt = len - 32;
    if (tableAt < 9 || tableAt > trailerAt || count > (trailerAt - tableAt) / static_cast<std::uint64_t>(offSize))
        return bad("offset table out of range");
    for (bool holdLinks : {options == ZoPropertyListMutableContainersAndLeaves, true}) {
        Reader r(b, len, static_cast<std::size_t>(tableAt), offSize, refSize, count, options, holdLinks);
        r.slots.resize(count);
        for (std::uint64_t k = 0; k < count; ++k) {
            std::uint64_t o = Reader::be(b + tableAt + k * static_cast<std::uint64_t>(offSize), offSize);
            if (o < 8 || o >= tableAt) return bad("object offset out of range");
            r.slots[k].done = nullptr;
            r.slots[k].offset = o;
            r.slots[k].state = Reader::kNew;
        }
        auto v = r.object(top, 0);
        if (r.dropped) continue;
        if (!v) return bad(r.failure);
        return v;
    }
    return bad("unreadable");
}

}  // namespace zo::plist_detail
