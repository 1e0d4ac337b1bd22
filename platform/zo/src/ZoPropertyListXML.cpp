// XML property lists, read with pugixml.

#include <pugixml.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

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

const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Ostrel//DTD PLIST 1.0//EN\" \"http://www.ostrel.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Units below 0x40 that are written as they are.
constexpr bool plainAt(char16_t c) { return c == '\t' || c == '\n' || (c >= 0x20 && c != '&' && c != '<' && c != '>'); }
struct PlainTable {
    bool v[0x40];
    constexpr PlainTable() : v() {
        for (char16_t c = 0; c < 0x40; ++c) v[c] = plainAt(c);
    }
    constexpr bool operator[](char16_t c) const { return v[c]; }
};
constexpr PlainTable kPlain;

// The XML writer's output. Its size is not known ahead, and growing a
// vector zero-fills and copies every step (with the fresh pages, half of a
// large document's time): the bytes grow in a block that `realloc` can
// move without copying, and are copied once, at the end, into a vector of
// their size.
class GrowingBytes {
public:
    GrowingBytes() = default;
    GrowingBytes(const GrowingBytes&) = delete;
    GrowingBytes& operator=(const GrowingBytes&) = delete;
    ~GrowingBytes() { std::free(p_); }

    // Room for n more bytes at the end; write there, then `advance`.
    std::uint8_t* room(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return p_ + len_;
    }
    void advance(std::uint8_t* end) { len_ = static_cast<std::size_t>(end - p_); }
    template <std::size_t N>
    void literal(const char (&s)[N]) {
        std::memcpy(room(N - 1), s, N - 1);
        len_ += N - 1;
    }
    std::vector<std::uint8_t> take() const {
        std::vector<std::uint8_t> v;
        v.reserve(len_);
        hugePages(v.data(), len_);
        v.insert(v.end(), p_, p_ + len_);
        return v;
    }

private:
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((noinline))
#endif
    void grow(std::size_t n) {
        std::size_t cap = std::max(cap_ * 2, len_ + n + 4096);
        auto* p = static_cast<std::uint8_t*>(std::realloc(p_, cap));
        if (!p) throw std::bad_alloc();
        p_ = p;
        cap_ = cap;
        hugePages(p_, cap_);
    }
    // Fresh pages are most of the cost of a large output (a fault per page,
    // on each write): where the system offers large pages on request, a
    // large block asks for them.
    static void hugePages(void* p, std::size_t n) {
        if (n >= std::size_t{8} << 20) adviseHugePages(p, n);
    }
    std::uint8_t* p_ = nullptr;
    std::size_t cap_ = 0, len_ = 0;
};

struct Writer {
    GrowingBytes out;
    std::string failure;
    static constexpr std::size_t kAhead = 8;  // array items asked for ahead
    std::vector<const ZoObject*> path;  // containers being written, for cycles
    std::vector<const ZoObject*> keys, values;  // of the dictionaries being written, as a stack
    KindCache kinds;

    // `depth` tabs, then the literal.
    template <std::size_t N>
    void line(int depth, const char (&s)[N]) {
        auto d = static_cast<std::size_t>(depth);
        std::uint8_t* p = out.room(d + 16 + N);
        tabs(p, d);
        std::memcpy(p + d, s, N - 1);
        out.advance(p + d + N - 1);
    }

    // Writes d tabs at p, which has room for at least 16 (a short indent is
    // one fixed-size store).
    static void tabs(std::uint8_t* p, std::size_t d) {
        if (d <= 16) std::memcpy(p, "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t", 16);
        else std::memset(p, '\t', d);
    }

    // Writes the text as UTF-8, escaped, straight from its UTF-16, a block
    // of units at a time (at most 5 bytes each: "&amp;").
    bool text(const ZoString* s) {
        const auto& u = s->u16();
        std::size_t n = u.size();
        const char16_t* c = u.data();
        for (std::size_t i = 0; i < n;) {
            std::size_t stop = std::min(n, i + 4096);
            std::uint8_t* p = out.room(5 * (stop - i) + 4);
            while (i < stop) {
                char16_t ch = c[i];
                if (ch < 0x80) {
                    if (ch >= 0x40 || kPlain[ch]) {
                        *p++ = static_cast<std::uint8_t>(ch);
                    } else if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
                        return badText();
                    } else {
                        const char* e = ch == '&' ? "&amp;" : ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : "&#13;";
                        // "&#13;": a CR is kept through the reader's line-end handling.
                        std::size_t len = ch == '<' || ch == '>' ? 4 : 5;
                        std::memcpy(p, e, len);
                        p += len;
                    }
                    ++i;
                    continue;
                }
                if (ch == 0xFFFE || ch == 0xFFFF || uni::isLow(ch) || (uni::isHigh(ch) && (i + 1 >= n || !uni::isLow(c[i + 1]))))
                    return badText();
                if (ch < 0x800) {
                    p[0] = static_cast<std::uint8_t>(0xC0 | (ch >> 6));
                    p[1] = static_cast<std::uint8_t>(0x80 | (ch & 0x3F));
                    p += 2;
                    ++i;
                } else if (!uni::isHigh(ch)) {
                    p[0] = static_cast<std::uint8_t>(0xE0 | (ch >> 12));
                    p[1] = static_cast<std::uint8_t>(0x80 | ((ch >> 6) & 0x3F));
                    p[2] = static_cast<std::uint8_t>(0x80 | (ch & 0x3F));
                    p += 3;
                    ++i;
                } else {
                    char32_t cp = 0x10000 + ((static_cast<char32_t>(ch) - 0xD800) << 10) + (static_cast<char32_t>(c[i + 1]) - 0xDC00);
                    p[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
                    p[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
                    p[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
                    p[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
                    p += 4;
                    i += 2;  // may pass `stop` by one: the room has 4 bytes to spare
                }
            }
            out.advance(p);
        }
        return true;
    }

    bool badText() {
        failure = "A text holds a character that XML cannot carry; use the binary format";
        return false;
    }

    void base64(const ZoData* d, int depth) {
        const auto* b = d->bytes();
        std::size_t n = d->length();
        auto indent = static_cast<std::size_t>(depth);
        // Lines of 68 characters (17 groups of 3 bytes), each indented.
        for (std::size_t i = 0; i < n;) {
            std::size_t stop = std::min(n, i + 51);
            std::uint8_t* p = out.room(indent + 16 + 69);
            tabs(p, indent);
            p += indent;
            for (; i + 3 <= stop; i += 3) {
                std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
                p[0] = static_cast<std::uint8_t>(kB64[(v >> 18) & 63]);
                p[1] = static_cast<std::uint8_t>(kB64[(v >> 12) & 63]);
                p[2] = static_cast<std::uint8_t>(kB64[(v >> 6) & 63]);
                p[3] = static_cast<std::uint8_t>(kB64[v & 63]);
                p += 4;
            }
            if (i < stop) {
                std::uint32_t v = std::uint32_t(b[i]) << 16;
                if (i + 1 < n) v |= std::uint32_t(b[i + 1]) << 8;
                p[0] = static_cast<std::uint8_t>(kB64[(v >> 18) & 63]);
                p[1] = static_cast<std::uint8_t>(kB64[(v >> 12) & 63]);
                p[2] = static_cast<std::uint8_t>(i + 1 < n ? kB64[(v >> 6) & 63] : '=');
                p[3] = '=';
                p += 4;
                i = stop;
            }
            *p++ = '\n';
            out.advance(p);
        }
    }

    // At most 32 bytes.
    void digits(const char* b, const char* e) {
        std::uint8_t* p = out.room(32);
        std::memcpy(p, b, 32);
        out.advance(p + (e - b));
    }

    bool value(const ZoObject* o, int depth) {
        if (depth > ZoPropertyListSerialization::kMaxDepth) {
            failure = "The property list is nested too deeply";
            return false;
        }
        Kind kind = o ? kinds.of(o) : Kind::Other;
        if (kind == Kind::String) {
            auto* s = static_cast<const ZoString*>(o);
            line(depth, "<string>");
            if (!text(s)) return false;
            out.literal("</string>\n");
            return true;
        }
        if (kind == Kind::Number) {
            auto* n = static_cast<const ZoNumber*>(o);
            char buf[64] = {};
            if (n->isBoolean()) {
                if (n->boolValue()) line(depth, "<true/>\n");
                else line(depth, "<false/>\n");
            } else if (n->isReal()) {
                double d = n->doubleValue();
                line(depth, "<real>");
                if (std::isnan(d)) out.literal("nan");
                else if (std::isinf(d)) {
                    if (d > 0) out.literal("+infinity");
                    else out.literal("-infinity");
                } else {
                    auto r = std::to_chars(buf, buf + sizeof buf, d);
                    digits(buf, r.ptr);
                }
                out.literal("</real>\n");
            } else if (n->isLargeUnsigned()) {
                auto r = std::to_chars(buf, buf + sizeof buf, n->unsignedLongLongValue());
                line(depth, "<integer>");
                digits(buf, r.ptr);
                out.literal("</integer>\n");
            } else {
                auto r = std::to_chars(buf, buf + sizeof buf, n->longLongValue());
                line(depth, "<integer>");
                digits(buf, r.ptr);
                out.literal("</integer>\n");
            }
            return true;
        }
        if (kind == Kind::Data) {
            auto* d = static_cast<const ZoData*>(o);
            line(depth, "<data>\n");
            base64(d, depth);
            line(depth, "</data>\n");
            return true;
        }
        if (kind == Kind::Date) {
            auto* dt = static_cast<const ZoDate*>(o);
            double t = std::floor(dt->timeIntervalSince1970());
            if (!std::isfinite(t) || std::abs(t) > 1e14) {
                failure = "A date is out of the range that XML can carry";
                return false;
            }
            long long secs = static_cast<long long>(t);
            long long days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
            long long rem = secs - days * 86400;
            long long y;
            unsigned m, dd;
            civilFromDays(days, y, m, dd);
            // Four digits and a sign are what the reader takes back.
            if (y > 9999 || y < -9999) {
                failure = "A date is out of the range that XML can carry";
                return false;
            }
            // -?YYYY-MM-DDTHH:MM:SSZ
            char buf[32] = {};
            char* p = buf;
            if (y < 0) *p++ = '-';
            auto put = [&](long long v, int width) {
                for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
                p += width;
            };
            put(y < 0 ? -y : y, 4);
            *p++ = '-';
            put(m, 2);
            *p++ = '-';
            put(dd, 2);
            *p++ = 'T';
            put(rem / 3600, 2);
            *p++ = ':';
            put((rem / 60) % 60, 2);
            *p++ = ':';
            put(rem % 60, 2);
            *p++ = 'Z';
            line(depth, "<date>");
            digits(buf, p);
            out.literal("</date>\n");
            return true;
        }
        if (kind == Kind::Array) {
            auto* a = static_cast<const ZoArray*>(o);
            if (!enter(o)) return false;
            if (a->count() == 0) {
                line(depth, "<array/>\n");
            } else {
                line(depth, "<array>\n");
                std::size_t n = a->count();
                auto it = a->begin();
                for (std::size_t k = 0; k < n && k < kAhead; ++k) prefetch(it[static_cast<std::ptrdiff_t>(k)].get());
                for (std::size_t k = 0; k < n; ++k, ++it) {
                    if (k + kAhead < n) prefetch(it[static_cast<std::ptrdiff_t>(kAhead)].get());
                    if (!value(it->get(), depth + 1)) return false;
                }
                line(depth, "</array>\n");
            }
            path.pop_back();
            return true;
        }
        if (kind == Kind::Dictionary) {
            auto* d = static_cast<const ZoDictionary*>(o);
            if (!enter(o)) return false;
            if (d->count() == 0) {
                line(depth, "<dict/>\n");
            } else {
                line(depth, "<dict>\n");
                // The dictionary is not changed while it is written.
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
                bool ok = true;
                for (std::size_t k = 0; ok && k < n; ++k) {
                    const ZoObject* key = keys[base + k];
                    if (kinds.of(key) != Kind::String) {
                        failure = "Dictionary keys must be texts";
                        ok = false;
                        break;
                    }
                    line(depth + 1, "<key>");
                    if (!text(static_cast<const ZoString*>(key))) {
                        ok = false;
                        break;
                    }
                    out.literal("</key>\n");
                    ok = value(values[base + k], depth + 1);
                }
                keys.resize(base);
                values.resize(base);
                if (!ok) return false;
                line(depth, "</dict>\n");
            }
            path.pop_back();
            return true;
        }
        failure = std::string("Objects of class ") + (o ? o->className() : std::string("nil")) +
                  " cannot be written in an XML property list";
        return false;
    }

    bool enter(const ZoObject* o) {
        for (auto* p : path)
            if (p == o) {
                failure = "The property list contains itself";
                return false;
            }
        path.push_back(o);
        return true;
    }
};

// Reading ---------------------------------------------------------------------

// What a byte is in base64 text: its value, or one of these.
enum : std::uint8_t { kB64Space = 64, kB64Pad = 65, kB64Bad = 66 };
struct B64Table {
    std::uint8_t v[256];
    constexpr B64Table() : v() {
        for (int c = 0; c < 256; ++c) v[c] = kB64Bad;
        for (int c = 'A'; c <= 'Z'; ++c) v[c] = static_cast<std::uint8_t>(c - 'A');
        for (int c = 'a'; c <= 'z'; ++c) v[c] = static_cast<std::uint8_t>(c - 'a' + 26);
        for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<std::uint8_t>(c - '0' + 52);
        v[static_cast<int>('+')] = 62;
        v[static_cast<int>('/')] = 63;
        v[static_cast<int>('=')] = kB64Pad;
        for (char c : {' ', '\t', '\r', '\n'}) v[static_cast<unsigned char>(c)] = kB64Space;
    }
};
constexpr B64Table kB64Values;

// Texts made from short UTF-8 bytes, found by the bytes: an open table
// over one buffer of the bytes (a map of strings was a tenth of a read).
class TextTable {
public:
    static constexpr std::size_t kMost = 4096;

    ZoString* find(std::string_view utf8, std::uint64_t hash) const {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (!s.text) return nullptr;
            if (s.hash == hash && s.len == utf8.size() && same(bytes_.data() + s.at, utf8.data(), s.len))
                return s.text.get();
        }
    }
    // Until the table holds kMost texts.
    void add(std::string_view utf8, std::uint64_t hash, const Ref<ZoString>& text) {
        if (count_ >= kMost) return;
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].text) i = (i + 1) & mask;
        slots_[i] = {hash, static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(utf8.size()), text};
        bytes_.append(utf8);
        ++count_;
    }

private:
    // Equal short bytes, compared inline (in two loads that may overlap).
    static bool same(const char* a, const char* b, std::size_t n) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        if (n >= 8)
            return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
                   load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
        if (n >= 4)
            return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
                   load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    template <class T>
    static T load(const char* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t at = 0, len = 0;
        Ref<ZoString> text;
    };
    void grow() {
        std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (auto& s : old) {
            if (!s.text) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].text) i = (i + 1) & mask;
            slots_[i] = std::move(s);
        }
    }
    std::vector<Slot> slots_;
    std::string bytes_;
    std::size_t count_ = 0;
};

struct Reader {
    ZoPropertyListMutabilityOptions options;
    std::string failure;
    std::string scratch;  // an element's text when it comes in pieces
    // Short texts already made (keys, and values when leaves are immutable).
    TextTable texts;
    // A dictionary's entries as they are read, one reused list per depth.
    std::vector<std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>>> entries;

    bool fail(const std::string& why, const pugi::xml_node& n) {
        if (failure.empty()) failure = why + (n ? std::string(" (in <") + n.name() + ">)" : std::string());
        return false;
    }

    // The text of an element: a view of its one text child, or the children
    // joined in `scratch`.
    static std::string_view content(const pugi::xml_node& n, std::string& scratch) {
        bool element;
        return leaf(n, scratch, element);
    }

    static bool isText(pugi::xml_node_type t) { return t == pugi::node_pcdata || t == pugi::node_cdata; }

    // As content, and whether the element holds elements too. A single
    // child, the usual case, is seen in one step.
    static std::string_view leaf(const pugi::xml_node& n, std::string& scratch, bool& element) {
        pugi::xml_node first = n.first_child();
        element = false;
        if (!first) return {};
        pugi::xml_node second = first.next_sibling();
        pugi::xml_node_type t = first.type();
        if (!second) {
            element = t == pugi::node_element;
            return isText(t) ? std::string_view(first.value()) : std::string_view();
        }
        pugi::xml_node only;
        int texts = 0;
        for (auto c = first; c; c = c.next_sibling()) {
            t = c.type();
            if (isText(t)) {
                only = c;
                ++texts;
            } else if (t == pugi::node_element) {
                element = true;
            }
        }
        if (texts == 0) return {};
        if (texts == 1) return only.value();
        scratch.clear();
        for (auto c = first; c; c = c.next_sibling())
            if (isText(c.type())) scratch += c.value();
        return scratch;
    }

    Ref<ZoString> string(std::string_view s) {
        if (options == ZoPropertyListMutableContainersAndLeaves) return ZoMutableString::stringWithUTF8String(s);
        return shared(s);
    }

    Ref<ZoObject> value(const pugi::xml_node& n, int depth) {
        if (depth > ZoPropertyListSerialization::kMaxDepth) {
            fail("The property list is nested too deeply", n);
            return nullptr;
        }
        std::string_view name = n.name();
        if (name == "string") {
            bool element;
            std::string_view t = leaf(n, scratch, element);
            if (element) return fail("Unexpected element inside <string>", n), nullptr;
            auto s = string(t);
            if (!s) fail("Text is not valid UTF-8", n);
            return s;
        }
        if (name == "integer") return integer(n);
        if (name == "real") return real(n);
        if (name == "true" || name == "false") {
            bool element;
            std::string_view t = leaf(n, scratch, element);
            if (element || !trim(t).empty()) return fail("Booleans hold nothing", n), nullptr;
            return ZoNumber::numberWithBool(name == "true");
        }
        if (name == "data") return data(n);
        if (name == "date") return date(n);
        if (name == "array") {
            std::vector<Ref<ZoObject>> items;
            for (auto c = n.first_child(); c; c = c.next_sibling()) {
                if (c.type() == pugi::node_pcdata) {
                    if (!trim(c.value()).empty()) return fail("Unexpected text inside <array>", n), nullptr;
                    continue;
                }
                if (c.type() != pugi::node_element) continue;
                auto v = value(c, depth + 1);
                if (!v) return nullptr;
                items.push_back(std::move(v));
            }
            if (options == ZoPropertyListImmutable) return ZoArray::arrayWithVector(std::move(items));
            return make<ZoMutableArray>(std::move(items));
        }
        if (name == "dict") {
            auto d = static_cast<std::size_t>(depth);
            if (entries.size() <= d) entries.resize(d + 1);
            entries[d].clear();
            Ref<ZoString> key;
            for (auto c = n.first_child(); c; c = c.next_sibling()) {
                if (c.type() == pugi::node_pcdata) {
                    if (!trim(c.value()).empty()) return fail("Unexpected text inside <dict>", n), nullptr;
                    continue;
                }
                if (c.type() != pugi::node_element) continue;
                if (!key) {
                    if (std::string_view(c.name()) != "key")
                        return fail(std::string("Expected <key> but found <") + c.name() + ">", n), nullptr;
                    bool element;
                    std::string_view t = leaf(c, scratch, element);
                    if (element) return fail("Unexpected element inside <key>", c), nullptr;
                    key = shared(t);
                    if (!key) return fail("Key is not valid UTF-8", c), nullptr;
                    continue;
                }
                auto v = value(c, depth + 1);
                if (!v) return nullptr;
                // Deeper reads may have grown `entries`: it is indexed anew.
                entries[d].emplace_back(std::move(key), std::move(v));
                key = nullptr;
            }
            if (key) return fail("A <key> has no value", n), nullptr;
            Ref<ZoObject> made;
            if (options == ZoPropertyListImmutable) made = ZoDictionary::dictionaryWithEntries(std::move(entries[d]));
            else made = ZoMutableDictionary::dictionaryWithEntries(std::move(entries[d]));
            entries[d].clear();
            return made;
        }
        fail(std::string("Unknown element <") + std::string(name) + ">", n);
        return nullptr;
    }

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    static std::string_view trim(std::string_view s) {
        std::size_t b = 0, e = s.size();
        while (b < e && space(s[b])) ++b;
        while (e > b && space(s[e - 1])) --e;
        return s.substr(b, e - b);
    }

    // Keys repeat from one dictionary to the next, and so do many values:
    // equal short texts share one immutable text, up to a bound.
    Ref<ZoString> shared(std::string_view utf8) {
        if (utf8.size() > 64) return ZoString::stringWithUTF8String(utf8);
        const std::uint64_t hash = hashBytes(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
        if (ZoString* made = texts.find(utf8, hash)) return Ref<ZoString>(made);
        auto k = ZoString::stringWithUTF8String(utf8);
        if (k) texts.add(utf8, hash, k);
        return k;
    }

    Ref<ZoObject> integer(const pugi::xml_node& n) {
        bool element;
        std::string_view text = leaf(n, scratch, element);
        if (element) return fail("Unexpected element inside <integer>", n), nullptr;
        return integer(text, n);
    }

    // From the element's text; `n` names it in a failure.
    Ref<ZoObject> integer(std::string_view text, const pugi::xml_node& n) {
        std::string t(trim(text));
        const char* p = t.c_str();
        const char* e = p + t.size();
        bool neg = false;
        if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
        int base = 10;
        if (e - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        }
        if (p == e) return fail("Empty or malformed integer", n), nullptr;
        unsigned long long v = 0;
        auto r = std::from_chars(p, e, v, base);
        if (r.ptr != e || r.ec != std::errc()) return fail("Malformed or out-of-range integer '" + t + "'", n), nullptr;
        if (neg) {
            if (v > 9223372036854775808ull) return fail("Integer '" + t + "' is out of range", n), nullptr;
            return ZoNumber::numberWithLongLong(static_cast<long long>(0 - v));
        }
        if (v > static_cast<unsigned long long>(INT64_MAX)) return ZoNumber::numberWithUnsignedLongLong(v);
        return ZoNumber::numberWithLongLong(static_cast<long long>(v));
    }

    Ref<ZoObject> real(const pugi::xml_node& n) {
        bool element;
        std::string_view text = leaf(n, scratch, element);
        if (element) return fail("Unexpected element inside <real>", n), nullptr;
        return real(text, n);
    }

    // From the element's text; `n` names it in a failure.
    Ref<ZoObject> real(std::string_view text, const pugi::xml_node& n) {
        std::string t(trim(text));
        // The names of NaN and the infinities, in any case, have a letter
        // first or after the sign; numbers do not.
        auto letter = [&](std::size_t i) { return i < t.size() && std::isalpha(static_cast<unsigned char>(t[i])); };
        if (t.size() <= 9 && (letter(0) || letter(1))) {
            std::string low;
            for (char c : t) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            if (low == "nan" || low == "+nan" || low == "-nan") return ZoNumber::numberWithDouble(std::nan(""));
            if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity")
                return ZoNumber::numberWithDouble(INFINITY);
            if (low == "-inf" || low == "-infinity") return ZoNumber::numberWithDouble(-INFINITY);
        }
        const char* p = t.c_str();
        const char* e = p + t.size();
        bool neg = false;
        if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
        double v = 0;
        auto r = std::from_chars(p, e, v);
        if (r.ec == std::errc::result_out_of_range) {
            v = std::strtod(p, nullptr);
        } else if (r.ptr != e || r.ec != std::errc() || p == e) {
            return fail("Malformed real '" + t + "'", n), nullptr;
        }
        return ZoNumber::numberWithDouble(neg ? -v : v);
    }

    Ref<ZoObject> data(const pugi::xml_node& n) {
        bool element;
        std::string_view t = leaf(n, scratch, element);
        if (element) return fail("Unexpected element inside <data>", n), nullptr;
        return data(t, n);
    }

    // From the element's text; `n` names it in a failure.
    Ref<ZoObject> data(std::string_view t, const pugi::xml_node& n) {
        std::vector<std::uint8_t> out(t.size() * 3 / 4 + 3);
        std::uint8_t* o = out.data();
        std::uint32_t acc = 0;
        int bits = 0;
        bool pad = false;
        const auto* c8 = reinterpret_cast<const unsigned char*>(t.data());
        for (std::size_t i = 0, size = t.size(); i < size; ++i) {
            // Whole groups of four (most of a line) three bytes at a time.
            while (bits == 0 && !pad && i + 4 <= size) {
                std::uint8_t a = kB64Values.v[c8[i]], b = kB64Values.v[c8[i + 1]], c = kB64Values.v[c8[i + 2]],
                             d = kB64Values.v[c8[i + 3]];
                if ((a | b | c | d) >= 64) break;
                std::uint32_t g = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
                o[0] = static_cast<std::uint8_t>(g >> 16);
                o[1] = static_cast<std::uint8_t>(g >> 8);
                o[2] = static_cast<std::uint8_t>(g);
                o += 3;
                i += 4;
            }
            if (i >= size) break;
            std::uint8_t v = kB64Values.v[c8[i]];
            if (v < 64) {
                if (pad) return fail("Malformed base64 data", n), nullptr;
                acc = (acc << 6) | v;
                bits += 6;
                if (bits >= 8) {
                    bits -= 8;
                    *o++ = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
                }
            } else if (v == kB64Pad) {
                pad = true;
            } else if (v == kB64Bad) {
                return fail("Malformed base64 data", n), nullptr;
            }
        }
        out.resize(static_cast<std::size_t>(o - out.data()));
        if (options == ZoPropertyListMutableContainersAndLeaves) return make<ZoMutableData>(std::move(out));
        return ZoData::dataWithVector(std::move(out));
    }

    Ref<ZoObject> date(const pugi::xml_node& n) {
        bool element;
        std::string_view text = leaf(n, scratch, element);
        if (element) return fail("Unexpected element inside <date>", n), nullptr;
        return date(text, n);
    }

    // From the element's text; `n` names it in a failure.
    Ref<ZoObject> date(std::string_view text, const pugi::xml_node& n) {
        std::string t(trim(text));
        long long y = 0;
        unsigned mo = 1, d = 1, h = 0, mi = 0, s = 0;
        // YYYY-MM-DDTHH:MM:SSZ, with the time or its parts optional, as
        // writers shorten it.
        const char* p = t.c_str();
        const char* e = p + t.size();
        bool neg = false;
        if (p < e && *p == '-') {
            neg = true;
            ++p;
        }
        auto num = [&](int digits, auto& out) -> bool {
            if (e - p < digits) return false;
            long long v = 0;
            for (int k = 0; k < digits; ++k) {
                if (p[k] < '0' || p[k] > '9') return false;
                v = v * 10 + (p[k] - '0');
            }
            p += digits;
            out = static_cast<std::remove_reference_t<decltype(out)>>(v);
            return true;
        };
        bool ok = num(4, y);
        if (ok && p < e && *p == '-') {
            ++p;
            ok = num(2, mo);
            if (ok && p < e && *p == '-') {
                ++p;
                ok = num(2, d);
                if (ok && p < e && *p == 'T') {
                    ++p;
                    ok = num(2, h) && p < e && *p++ == ':' && num(2, mi) && p < e && *p++ == ':' && num(2, s);
                }
            }
        }
        if (ok && p < e && *p == 'Z') ++p;
        if (!ok || p != e || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
            return fail("Malformed date '" + t + "'", n), nullptr;
        if (neg) y = -y;
        long long days = daysFromCivil(y, mo, d);
        double secs = static_cast<double>(days) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
        return ZoDate::dateWithTimeIntervalSince1970(secs);
    }
};

    // ASCII name bytes: 2 where a name may start, 1 where it may go on.
struct NameTable {
    std::uint8_t v[256];
    constexpr NameTable() : v() {
        for (int c = 0; c < 128; ++c) {
            bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
            v[c] = start ? 2 : (c >= '0' && c <= '9') || c == '-' || c == '.' ? 1 : 0;
        }
    }
};
constexpr NameTable kNameBytes{};

// Bytes that end a plain run of text: markup, references, carriage
    // returns (joined as the parser does), ']' (no "]]>" in text) and the
    // control characters XML does not allow.
    struct StopTable {
        bool v[256];
        constexpr StopTable() : v() {
            for (int c = 0; c < 0x20; ++c) v[c] = c != '\t' && c != '\n';
            v[static_cast<int>('<')] = v[static_cast<int>('&')] = v[static_cast<int>(']')] = true;
        }
    };
constexpr StopTable kTextStop{};

// Documents in the plain form writers make are read in one pass over the
// bytes, straight into values: building the parser's whole tree first was
// a third of a read and a second copy of the document in memory. Anything
// outside that form (other encodings, markup declarations, processing
// instructions, CDATA or comments where a value's text is not) and any fault
// is left to the tree reader, which decides it as it always has, with its
// errors. This reader only takes well-formed XML, which that parser reads
// to the same values.
class StreamReader {
public:
    StreamReader(Reader& rd, const std::uint8_t* b, std::size_t n)
        : rd_(rd), p_(reinterpret_cast<const char*>(b)), e_(reinterpret_cast<const char*>(b) + n) {}

    // The list, or null to leave the document to the tree reader (which
    // ends a document at a NUL byte: any NUL is left to it).
    Ref<ZoObject> read() {
        if (e_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        if (p_ < e_ && (static_cast<unsigned char>(*p_) == 0xFE || static_cast<unsigned char>(*p_) == 0xFF)) return nullptr;
        if (at("<?xml") && !declaration()) return nullptr;
        bool doctype = false;
        for (;;) {
            skipSpace();
            if (at("<!--")) {
                if (!comment()) return nullptr;
            } else if (!doctype && at("<!DOCTYPE")) {
                if (!documentType()) return nullptr;
                doctype = true;
            } else {
                break;
            }
        }
        std::string_view name;
        bool empty;
        if (!startTag(name, empty)) return nullptr;
        Ref<ZoObject> v;
        if (is(name, "plist")) {
            if (empty) return nullptr;
            for (;;) {
                skipSpace();
                if (at("</")) break;
                if (at("<!--")) {
                    if (!comment()) return nullptr;
                    continue;
                }
                if (v) return nullptr;
                std::string_view child;
                bool childEmpty;
                if (!startTag(child, childEmpty)) return nullptr;
                v = element(child, childEmpty, 0);
                if (!v) return nullptr;
            }
            if (!v || !endTag(name)) return nullptr;
        } else {
            v = element(name, empty, 0);
            if (!v) return nullptr;
        }
        for (;;) {
            skipSpace();
            if (p_ == e_) return v;
            if (!at("<!--") || !comment()) return nullptr;
        }
    }

private:
    static bool space(char c) {
        constexpr std::uint64_t kSpaces = 1ull << ' ' | 1ull << '\t' | 1ull << '\r' | 1ull << '\n';
        return static_cast<unsigned char>(c) <= ' ' && (kSpaces >> static_cast<unsigned char>(c) & 1);
    }
    static bool nameStart(char c) { return kNameBytes.v[static_cast<unsigned char>(c)] == 2; }
    static bool nameChar(char c) { return kNameBytes.v[static_cast<unsigned char>(c)] != 0; }

    // The first n bytes at s in [b, e).
    static const char* find(const char* b, const char* e, const char* s, std::size_t n) {
        while (static_cast<std::size_t>(e - b) >= n) {
            const char* q = static_cast<const char*>(std::memchr(b, s[0], static_cast<std::size_t>(e - b) - n + 1));
            if (!q) return nullptr;
            if (std::memcmp(q, s, n) == 0) return q;
            b = q + 1;
        }
        return nullptr;
    }

    // A name against a literal, compared inline.
    template <std::size_t N>
    static bool is(std::string_view n, const char (&s)[N]) {
        return n.size() == N - 1 && std::memcmp(n.data(), s, N - 1) == 0;
    }

    template <std::size_t N>
    bool at(const char (&s)[N]) const {
        return static_cast<std::size_t>(e_ - p_) >= N - 1 && std::memcmp(p_, s, N - 1) == 0;
    }
    void skipSpace() {
        while (p_ < e_ && space(*p_)) ++p_;
    }
    // A run of ASCII name characters (a name with other characters is left
    // to the tree reader).
    bool name(std::string_view& out) {
        const char* b = p_;
        if (p_ == e_ || !nameStart(*p_)) return false;
        while (p_ < e_ && nameChar(*p_)) ++p_;
        if (p_ < e_ && static_cast<unsigned char>(*p_) >= 0x80) return false;
        out = std::string_view(b, static_cast<std::size_t>(p_ - b));
        return true;
    }
    // A quoted value without references or markup.
    bool quoted() {
        if (p_ == e_ || (*p_ != '"' && *p_ != '\'')) return false;
        char q = *p_++;
        for (; p_ < e_ && *p_ != q; ++p_)
            if (*p_ == '<' || *p_ == '&' || !*p_) return false;
        if (p_ == e_) return false;
        ++p_;
        return true;
    }
    // <!-- ... --> holding no "--".
    bool comment() {
        const char* b = p_ + 4;
        const char* dash = find(b, e_, "--", 2);
        if (!dash || dash + 2 >= e_ || dash[2] != '>' || std::memchr(b, 0, static_cast<std::size_t>(dash - b))) return false;
        p_ = dash + 3;
        return true;
    }
    // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>, at the start;
    // an encoding other than UTF-8 is left to the tree reader.
    bool declaration() {
        p_ += 5;
        int next = 0;  // version, then encoding, then standalone
        for (;;) {
            bool gap = p_ < e_ && space(*p_);
            skipSpace();
            if (next > 0 && at("?>")) {
                p_ += 2;
                return true;
            }
            std::string_view attr;
            if (!gap || !name(attr)) return false;
            skipSpace();
            if (p_ == e_ || *p_++ != '=') return false;
            skipSpace();
            const char* b = p_ + 1;
            if (!quoted()) return false;
            int which = is(attr, "version") ? 0 : is(attr, "encoding") ? 1 : is(attr, "standalone") ? 2 : 3;
            if (which == 3 || which < next || (next == 0 && which != 0)) return false;
            next = which + 1;
            if (which == 1) {
                std::string_view value(b, static_cast<std::size_t>(p_ - 1 - b));
                if (value.size() != 5) return false;
                for (std::size_t i = 0; i < 5; ++i)
                    if (std::tolower(static_cast<unsigned char>(value[i])) != "utf-8"[i]) return false;
            }
        }
    }
    // <!DOCTYPE name>, <!DOCTYPE name SYSTEM "…"> or <!DOCTYPE name PUBLIC "…" "…">.
    bool documentType() {
        p_ += 9;
        std::string_view n;
        if (p_ == e_ || !space(*p_)) return false;
        skipSpace();
        if (!name(n)) return false;
        bool gap = p_ < e_ && space(*p_);
        skipSpace();
        if (gap && (at("SYSTEM") || at("PUBLIC"))) {
            bool pub = *p_ == 'P';
            p_ += 6;
            if (p_ == e_ || !space(*p_)) return false;
            skipSpace();
            if (!quoted()) return false;
            if (pub) {
                if (p_ == e_ || !space(*p_)) return false;
                skipSpace();
                if (!quoted()) return false;
            }
            skipSpace();
        }
        if (p_ == e_ || *p_ != '>') return false;
        ++p_;
        return true;
    }
    // <name attr="…" …> or <name …/>, attributes named once each.
    bool startTag(std::string_view& n, bool& empty) {
        if (p_ == e_ || *p_ != '<') return false;
        ++p_;
        if (!name(n)) return false;
        // Most tags end right after the name.
        if (p_ < e_ && *p_ == '>') {
            ++p_;
            empty = false;
            return true;
        }
        return attributes(empty);
    }
    // The rest of a start tag after its name.
    bool attributes(bool& empty) {
        std::string_view seen[4];
        std::size_t count = 0;
        for (;;) {
            bool gap = p_ < e_ && space(*p_);
            skipSpace();
            if (p_ == e_) return false;
            if (*p_ == '>') {
                ++p_;
                empty = false;
                return true;
            }
            if (at("/>")) {
                p_ += 2;
                empty = true;
                return true;
            }
            std::string_view attr;
            if (!gap || count == 4 || !name(attr)) return false;
            for (std::size_t i = 0; i < count; ++i)
                if (seen[i] == attr) return false;
            seen[count++] = attr;
            skipSpace();
            if (p_ == e_ || *p_++ != '=') return false;
            skipSpace();
            if (!quoted()) return false;
        }
    }
    // </name>, with white space before the '>' allowed.
    bool endTag(std::string_view n) {
        const std::size_t len = n.size();
        if (static_cast<std::size_t>(e_ - p_) < len + 3 || p_[0] != '<' || p_[1] != '/') return false;
        for (std::size_t i = 0; i < len; ++i)
            if (p_[2 + i] != n[i]) return false;
        p_ += 2 + n.size();
        skipSpace();
        if (p_ == e_ || *p_ != '>') return false;
        ++p_;
        return true;
    }


    // The first byte at or after q that ends a plain run (or e): eight
    // bytes at a time while none of them is markup, a reference, ']' or a
    // control character.
    static const char* plainRun(const char* q, const char* e) {
#if (defined(__GNUC__) || defined(__clang__)) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        while (e - q >= 8) {
            std::uint64_t w;
            std::memcpy(&w, q, 8);
            auto zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
            // The lowest byte marked is one of those (a tab or a line feed
            // among them is not a stop); bytes above it may be marked wrongly.
            std::uint64_t stop = zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '&')) | zero(w ^ (kOnes * ']')) |
                                 ((w - kOnes * 0x20) & ~w & kHigh);
            if (!stop) {
                q += 8;
                continue;
            }
            q += __builtin_ctzll(stop) / 8;
            if (kTextStop.v[static_cast<unsigned char>(*q)]) return q;
            ++q;
        }
#endif
        while (q < e && !kTextStop.v[static_cast<unsigned char>(*q)]) ++q;
        return q;
    }

    // A text in pieces: a view of the bytes while it is one piece, copied
    // once it is not.
    struct Pieces {
        std::string& buf;
        std::string_view one;
        bool built = false;
        void add(const char* b, const char* e) {
            if (b == e) return;
            if (!built) {
                if (one.empty()) {
                    one = std::string_view(b, static_cast<std::size_t>(e - b));
                    return;
                }
                build();
            }
            buf.append(b, e);
        }
        void build() {
            if (built) return;
            buf.assign(one);
            built = true;
        }
        std::string_view view() const { return built ? std::string_view(buf) : one; }
    };

    // The text of an element up to its end tag: references replaced, line
    // ends joined, comments left out, CDATA taken as it is.
    bool text(std::string_view n, std::string_view& out) {
        Pieces t{text_, {}, false};
        const char* run = p_;
        for (;;) {
            const char* q = p_;
            q = plainRun(q, e_);
            p_ = q;
            if (q == e_) return false;
            char c = *q;
            if (c == ']') {
                if (e_ - q >= 3 && q[1] == ']' && q[2] == '>') return false;
                ++p_;
                continue;
            }
            t.add(run, q);
            if (c == '\r') {
                t.build();
                text_.push_back('\n');
                ++p_;
                if (p_ < e_ && *p_ == '\n') ++p_;
            } else if (c == '&') {
                t.build();
                if (!reference()) return false;
            } else if (c == '<') {
                if (at("</")) {
                    if (!endTag(n)) return false;
                    out = t.view();
                    return true;
                }
                if (at("<!--")) {
                    if (!comment()) return false;
                } else if (at("<![CDATA[")) {
                    const char* b = p_ + 9;
                    const char* end = find(b, e_, "]]>", 3);
                    if (!end || std::memchr(b, '\r', static_cast<std::size_t>(end - b)) ||
                        std::memchr(b, 0, static_cast<std::size_t>(end - b)))
                        return false;
                    t.add(b, end);
                    p_ = end + 3;
                } else {
                    return false;
                }
            } else {
                return false;
            }
            run = p_;
        }
    }
    // A reference at p_, its character appended to text_ (which holds the
    // text so far: the caller built it).
    bool reference() {
        const char* b = p_ + 1;
        const char* semi = static_cast<const char*>(std::memchr(b, ';', std::min<std::size_t>(static_cast<std::size_t>(e_ - b), 10)));
        if (!semi) return false;
        std::string_view r(b, static_cast<std::size_t>(semi - b));
        p_ = semi + 1;
        if (is(r, "lt")) return text_.push_back('<'), true;
        if (is(r, "gt")) return text_.push_back('>'), true;
        if (is(r, "amp")) return text_.push_back('&'), true;
        if (is(r, "quot")) return text_.push_back('"'), true;
        if (is(r, "apos")) return text_.push_back('\''), true;
        if (r.size() < 2 || r[0] != '#') return false;
        std::uint32_t cp = 0;
        const char* d = r.data() + 1;
        const char* end = r.data() + r.size();
        int base = 10;
        if (*d == 'x') {
            base = 16;
            ++d;
        }
        if (d == end || end - d > 6) return false;
        auto res = std::from_chars(d, end, cp, base);
        if (res.ptr != end || res.ec != std::errc()) return false;
        if (!(cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
              (cp >= 0x10000 && cp <= 0x10FFFF)))
            return false;
        char u[4];
        std::size_t len;
        if (cp < 0x80) {
            u[0] = static_cast<char>(cp);
            len = 1;
        } else if (cp < 0x800) {
            u[0] = static_cast<char>(0xC0 | (cp >> 6));
            u[1] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            u[0] = static_cast<char>(0xE0 | (cp >> 12));
            u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            u[2] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            u[0] = static_cast<char>(0xF0 | (cp >> 18));
            u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            u[3] = static_cast<char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        text_.append(u, len);
        return true;
    }

    // A leaf's text (empty for <name/>).
    bool leaf(std::string_view n, bool empty, std::string_view& out) {
        out = {};
        return empty || text(n, out);
    }

    // Between a container's children: white space and comments. False at
    // anything else but a tag.
    bool gap() {
        for (;;) {
            skipSpace();
            if (!at("<!--")) return p_ < e_ && *p_ == '<';
            if (!comment()) return false;
        }
    }

    // The value of an element whose start tag was read.
    Ref<ZoObject> element(std::string_view n, bool empty, int depth) {
        if (depth > ZoPropertyListSerialization::kMaxDepth) return nullptr;
        const pugi::xml_node none;
        std::string_view t;
        switch (n.size()) {
            case 4:
                if (is(n, "true") || is(n, "real") || is(n, "data") || is(n, "date") || is(n, "dict")) break;
                return nullptr;
            case 5:
                if (is(n, "false") || is(n, "array")) break;
                return nullptr;
            case 6:
                if (is(n, "string")) break;
                return nullptr;
            case 7:
                if (is(n, "integer")) break;
                return nullptr;
            default:
                return nullptr;
        }
        switch (n[0]) {
            case 's': {
                if (!leaf(n, empty, t)) return nullptr;
                return rd_.string(t);
            }
            case 'i':
                if (!leaf(n, empty, t)) return nullptr;
                return rd_.integer(t, none);
            case 'r':
                if (!leaf(n, empty, t)) return nullptr;
                return rd_.real(t, none);
            case 't':
            case 'f':
                if (!leaf(n, empty, t) || !Reader::trim(t).empty()) return nullptr;
                return ZoNumber::numberWithBool(n[0] == 't');
            case 'a':
                return array(empty, depth);
            default:
                break;
        }
        if (is(n, "data")) {
            if (!leaf(n, empty, t)) return nullptr;
            return rd_.data(t, none);
        }
        if (is(n, "date")) {
            if (!leaf(n, empty, t)) return nullptr;
            return rd_.date(t, none);
        }
        return dict(empty, depth);
    }

    Ref<ZoObject> array(bool empty, int depth) {
        std::vector<Ref<ZoObject>> items;
        if (!empty) {
            for (;;) {
                if (!gap()) return nullptr;
                if (at("</")) {
                    if (!endTag("array")) return nullptr;
                    break;
                }
                std::string_view child;
                bool childEmpty;
                if (!startTag(child, childEmpty)) return nullptr;
                auto v = element(child, childEmpty, depth + 1);
                if (!v) return nullptr;
                items.push_back(std::move(v));
            }
        }
        if (rd_.options == ZoPropertyListImmutable) return ZoArray::arrayWithVector(std::move(items));
        return make<ZoMutableArray>(std::move(items));
    }

    Ref<ZoObject> dict(bool empty, int depth) {
        auto d = static_cast<std::size_t>(depth);
        auto& entries = rd_.entries;
        if (entries.size() <= d) entries.resize(d + 1);
        entries[d].clear();
        if (!empty) {
            for (;;) {
                if (!gap()) return nullptr;
                if (at("</")) {
                    if (!endTag("dict")) return nullptr;
                    break;
                }
                std::string_view child;
                bool childEmpty;
                if (!startTag(child, childEmpty) || !is(child, "key")) return nullptr;
                std::string_view t;
                if (!leaf(child, childEmpty, t)) return nullptr;
                Ref<ZoString> key = rd_.shared(t);
                if (!key || !gap() || at("</")) return nullptr;
                if (!startTag(child, childEmpty)) return nullptr;
                auto v = element(child, childEmpty, depth + 1);
                if (!v) return nullptr;
                // Deeper reads may have grown `entries`: it is indexed anew.
                entries[d].emplace_back(std::move(key), std::move(v));
            }
        }
        Ref<ZoObject> made;
        if (rd_.options == ZoPropertyListImmutable) made = ZoDictionary::dictionaryWithEntries(std::move(entries[d]));
        else made = ZoMutableDictionary::dictionaryWithEntries(std::move(entries[d]));
        entries[d].clear();
        return made;
    }

    Reader& rd_;
    const char* p_;
    const char* e_;
    std::string text_;  // a text in pieces
};

}  // namespace

Ref<ZoData> writeXML(const ZoObject* plist, Ref<ZoError>* err) {
    Writer w;
    w.out.literal(kHeader);
    if (!w.value(plist, 0)) {
        ZoSetError(err, error(ZoPropertyListWriteInvalidError, "%s", w.failure.c_str()));
        return nullptr;
    }
    w.out.literal("</plist>\n");
    return ZoData::dataWithVector(w.out.take());
}

// Whether the text between a document's elements can only be split by
// elements: an 8-bit document without comments, CDATA sections or
// processing instructions (a declaration at the start aside) and with no
// markup declaration but the document type's name.
bool textSplitOnlyByElements(const std::uint8_t* b, std::size_t n) {
    if (n < 4 || b[0] == 0xFE || b[0] == 0xFF || !b[0] || !b[1] || !b[2] || !b[3]) return false;
    const std::uint8_t* end = b + n;
    std::size_t bom = b[0] == 0xEF ? 3 : 0;
    for (std::uint8_t c : {std::uint8_t('!'), std::uint8_t('?')}) {
        for (const std::uint8_t* p = b + 1; p < end; ++p) {
            p = static_cast<const std::uint8_t*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
            if (!p) break;
            if (p[-1] != '<') continue;
            std::size_t at = static_cast<std::size_t>(p - 1 - b);
            if (c == '?' ? at != bom : end - (p - 1) < 10 || std::memcmp(p - 1, "<!DOCTYPE ", 10) != 0) return false;
        }
    }
    return true;
}

Ref<ZoObject> readXML(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* err) {
    {
        Reader rd{options, {}, {}, {}, {}};
        if (auto v = StreamReader(rd, data->bytes(), data->length()).read()) return v;
    }
    return readXMLTree(data, options, err);
}

Ref<ZoObject> readXMLTree(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* err) {
    pugi::xml_document doc;
    // Text of white space alone is kept, as a string may hold just that. But
    // between elements it is a third of the nodes, which the reader skips;
    // when only elements can split text, none of it is taken but a lone
    // child (the same text, as white space beside an element is never
    // part of a value).
    unsigned parse = pugi::parse_default | pugi::parse_ws_pcdata;
    const std::uint8_t* bytes = data->bytes();
    const std::size_t size = data->length();
    if (textSplitOnlyByElements(bytes, size)) {
        parse = pugi::parse_default | pugi::parse_ws_pcdata_single;
        // With no references and no carriage returns in the bytes, there is
        // nothing to replace or join: the text is taken as it stands.
        if (!std::memchr(bytes, '&', size)) parse &= ~pugi::parse_escapes;
        if (!std::memchr(bytes, '\r', size)) parse &= ~pugi::parse_eol;
    }
    pugi::xml_parse_result r = doc.load_buffer(data->bytes(), data->length(), parse, pugi::encoding_auto);
    if (!r) {
        ZoSetError(err, error(ZoPropertyListReadCorruptError, "Malformed XML property list at byte %lld: %s",
                              static_cast<long long>(r.offset), r.description()));
        return nullptr;
    }
    pugi::xml_node root;
    for (auto c = doc.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        if (root) {
            ZoSetError(err, error(ZoPropertyListReadCorruptError, "More than one root element"));
            return nullptr;
        }
        root = c;
    }
    if (!root) {
        ZoSetError(err, error(ZoPropertyListReadCorruptError, "The document holds no property list"));
        return nullptr;
    }
    pugi::xml_node top = root;
    if (std::string_view(root.name()) == "plist") {
        top = pugi::xml_node();
        for (auto c = root.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata && !Reader::trim(c.value()).empty()) {
                ZoSetError(err, error(ZoPropertyListReadCorruptError, "Unexpected text inside <plist>"));
                return nullptr;
            }
            if (c.type() != pugi::node_element) continue;
            if (top) {
                ZoSetError(err, error(ZoPropertyListReadCorruptError, "<plist> holds more than one value"));
                return nullptr;
            }
            top = c;
        }
        if (!top) {
            ZoSetError(err, error(ZoPropertyListReadCorruptError, "<plist> holds no value"));
            return nullptr;
        }
    }
    Reader rd{options, {}, {}, {}, {}};
    auto v = rd.value(top, 0);
    if (!v) ZoSetError(err, error(ZoPropertyListReadCorruptError, "%s", rd.failure.c_str()));
    return v;
}

}  // namespace zo::plist_detail
