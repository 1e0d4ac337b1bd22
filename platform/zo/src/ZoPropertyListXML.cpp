// XML property lists, read with pugixml.

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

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

struct Writer {
    std::string out;
    std::string failure;
    static constexpr std::size_t kAhead = 8;  // array items asked for ahead
    std::vector<const ZoObject*> path;  // containers being written, for cycles
    std::vector<const ZoObject*> keys, values;  // of the dictionaries being written, as a stack
    KindCache kinds;

    void indent(int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

    // Writes the text as UTF-8, escaped, straight from its UTF-16.
    bool text(const ZoString* s) {
        const auto& u = s->u16();
        std::size_t n = u.size();
        for (std::size_t i = 0; i < n;) {
            char16_t c = u[i];
            if (c < 0x80) {
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return badText();
                switch (c) {
                    case '&': out += "&amp;"; break;
                    case '<': out += "&lt;"; break;
                    case '>': out += "&gt;"; break;
                    case '\r': out += "&#13;"; break;  // kept through the reader's line-end handling
                    default: out.push_back(static_cast<char>(c));
                }
                ++i;
                continue;
            }
            if (c == 0xFFFE || c == 0xFFFF || uni::isLow(c) || (uni::isHigh(c) && (i + 1 >= n || !uni::isLow(u[i + 1]))))
                return badText();
            char buf[4];
            if (c < 0x800) {
                buf[0] = static_cast<char>(0xC0 | (c >> 6));
                buf[1] = static_cast<char>(0x80 | (c & 0x3F));
                out.append(buf, 2);
                ++i;
            } else if (!uni::isHigh(c)) {
                buf[0] = static_cast<char>(0xE0 | (c >> 12));
                buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                buf[2] = static_cast<char>(0x80 | (c & 0x3F));
                out.append(buf, 3);
                ++i;
            } else {
                char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(u[i + 1]) - 0xDC00);
                buf[0] = static_cast<char>(0xF0 | (cp >> 18));
                buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
                out.append(buf, 4);
                i += 2;
            }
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
        std::size_t line = 0;  // characters on the current line
        for (std::size_t i = 0; i < n; i += 3) {
            if (line == 0) indent(depth);
            std::uint32_t v = std::uint32_t(b[i]) << 16;
            if (i + 1 < n) v |= std::uint32_t(b[i + 1]) << 8;
            if (i + 2 < n) v |= b[i + 2];
            char q[4] = {kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], i + 1 < n ? kB64[(v >> 6) & 63] : '=',
                         i + 2 < n ? kB64[v & 63] : '='};
            out.append(q, 4);
            line += 4;
            if (line >= 68) {
                out.push_back('\n');
                line = 0;
            }
        }
        if (line) out.push_back('\n');
    }

    bool value(const ZoObject* o, int depth) {
        if (depth > ZoPropertyListSerialization::kMaxDepth) {
            failure = "The property list is nested too deeply";
            return false;
        }
        Kind kind = o ? kinds.of(o) : Kind::Other;
        if (kind == Kind::String) {
            auto* s = static_cast<const ZoString*>(o);
            indent(depth);
            out += "<string>";
            if (!text(s)) return false;
            out += "</string>\n";
            return true;
        }
        if (kind == Kind::Number) {
            auto* n = static_cast<const ZoNumber*>(o);
            indent(depth);
            char buf[64];
            if (n->isBoolean()) {
                out += n->boolValue() ? "<true/>\n" : "<false/>\n";
            } else if (n->isReal()) {
                double d = n->doubleValue();
                out += "<real>";
                if (std::isnan(d)) out += "nan";
                else if (std::isinf(d)) out += d > 0 ? "+infinity" : "-infinity";
                else {
                    auto r = std::to_chars(buf, buf + sizeof buf, d);
                    out.append(buf, r.ptr);
                }
                out += "</real>\n";
            } else if (n->isLargeUnsigned()) {
                auto r = std::to_chars(buf, buf + sizeof buf, n->unsignedLongLongValue());
                out += "<integer>";
                out.append(buf, r.ptr);
                out += "</integer>\n";
            } else {
                auto r = std::to_chars(buf, buf + sizeof buf, n->longLongValue());
                out += "<integer>";
                out.append(buf, r.ptr);
                out += "</integer>\n";
            }
            return true;
        }
        if (kind == Kind::Data) {
            auto* d = static_cast<const ZoData*>(o);
            indent(depth);
            out += "<data>\n";
            base64(d, depth);
            indent(depth);
            out += "</data>\n";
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
            char buf[24];
            char* p = buf;
            if (y < 0) *p++ = '-';
            auto digits = [&](long long v, int width) {
                for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
                p += width;
            };
            digits(y < 0 ? -y : y, 4);
            *p++ = '-';
            digits(m, 2);
            *p++ = '-';
            digits(dd, 2);
            *p++ = 'T';
            digits(rem / 3600, 2);
            *p++ = ':';
            digits((rem / 60) % 60, 2);
            *p++ = ':';
            digits(rem % 60, 2);
            *p++ = 'Z';
            indent(depth);
            out += "<date>";
            out.append(buf, p);
            out += "</date>\n";
            return true;
        }
        if (kind == Kind::Array) {
            auto* a = static_cast<const ZoArray*>(o);
            if (!enter(o)) return false;
            indent(depth);
            if (a->count() == 0) {
                out += "<array/>\n";
            } else {
                out += "<array>\n";
                std::size_t n = a->count();
                auto it = a->begin();
                for (std::size_t k = 0; k < n && k < kAhead; ++k) prefetch(it[static_cast<std::ptrdiff_t>(k)].get());
                for (std::size_t k = 0; k < n; ++k, ++it) {
                    if (k + kAhead < n) prefetch(it[static_cast<std::ptrdiff_t>(kAhead)].get());
                    if (!value(it->get(), depth + 1)) return false;
                }
                indent(depth);
                out += "</array>\n";
            }
            path.pop_back();
            return true;
        }
        if (kind == Kind::Dictionary) {
            auto* d = static_cast<const ZoDictionary*>(o);
            if (!enter(o)) return false;
            indent(depth);
            if (d->count() == 0) {
                out += "<dict/>\n";
            } else {
                out += "<dict>\n";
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
                    indent(depth + 1);
                    out += "<key>";
                    if (!text(static_cast<const ZoString*>(key))) {
                        ok = false;
                        break;
                    }
                    out += "</key>\n";
                    ok = value(values[base + k], depth + 1);
                }
                keys.resize(base);
                values.resize(base);
                if (!ok) return false;
                indent(depth);
                out += "</dict>\n";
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

struct Reader {
    ZoPropertyListMutabilityOptions options;
    std::string failure;
    std::string scratch;  // an element's text when it comes in pieces
    struct ViewHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, Ref<ZoString>, ViewHash, std::equal_to<>> keys;

    // Value of a base64 character, -1 for any other.
    static int b64Value(unsigned char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    bool fail(const std::string& why, const pugi::xml_node& n) {
        if (failure.empty()) failure = why + (n ? std::string(" (in <") + n.name() + ">)" : std::string());
        return false;
    }

    // The text of an element: a view of its one text child, or the children
    // joined in `scratch`.
    static std::string_view content(const pugi::xml_node& n, std::string& scratch) {
        pugi::xml_node only;
        int texts = 0;
        for (auto c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                only = c;
                ++texts;
            }
        if (texts == 0) return {};
        if (texts == 1) return only.value();
        scratch.clear();
        for (auto c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) scratch += c.value();
        return scratch;
    }

    static bool hasElementChildren(const pugi::xml_node& n) {
        for (auto c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element) return true;
        return false;
    }

    Ref<ZoString> string(std::string_view s) {
        auto z = ZoString::stringWithUTF8String(s);
        if (z && options == ZoPropertyListMutableContainersAndLeaves) return ZoMutableString::stringWithString(z);
        return z;
    }

    Ref<ZoObject> value(const pugi::xml_node& n, int depth) {
        if (depth > ZoPropertyListSerialization::kMaxDepth) {
            fail("The property list is nested too deeply", n);
            return nullptr;
        }
        std::string_view name = n.name();
        if (name == "string") {
            if (hasElementChildren(n)) return fail("Unexpected element inside <string>", n), nullptr;
            auto s = string(content(n, scratch));
            if (!s) fail("Text is not valid UTF-8", n);
            return s;
        }
        if (name == "integer") return integer(n);
        if (name == "real") return real(n);
        if (name == "true" || name == "false") {
            if (hasElementChildren(n) || !trim(content(n, scratch)).empty()) return fail("Booleans hold nothing", n), nullptr;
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
            std::vector<std::pair<Ref<ZoObject>, Ref<ZoObject>>> entries;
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
                    if (hasElementChildren(c)) return fail("Unexpected element inside <key>", c), nullptr;
                    key = keyFor(content(c, scratch));
                    if (!key) return fail("Key is not valid UTF-8", c), nullptr;
                    continue;
                }
                auto v = value(c, depth + 1);
                if (!v) return nullptr;
                entries.emplace_back(std::move(key), std::move(v));
                key = nullptr;
            }
            if (key) return fail("A <key> has no value", n), nullptr;
            if (options == ZoPropertyListImmutable) return ZoDictionary::dictionaryWithEntries(std::move(entries));
            return ZoMutableDictionary::dictionaryWithEntries(std::move(entries));
        }
        fail(std::string("Unknown element <") + std::string(name) + ">", n);
        return nullptr;
    }

    static std::string_view trim(std::string_view s) {
        std::size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos) return {};
        std::size_t e = s.find_last_not_of(" \t\r\n");
        return s.substr(b, e - b + 1);
    }

    // Keys repeat from one dictionary to the next; equal keys share one
    // (immutable) text, up to a bound.
    Ref<ZoString> keyFor(std::string_view utf8) {
        if (utf8.size() > 64) return ZoString::stringWithUTF8String(utf8);
        auto it = keys.find(utf8);
        if (it != keys.end()) return it->second;
        auto k = ZoString::stringWithUTF8String(utf8);
        if (k && keys.size() < 4096) keys.emplace(std::string(utf8), k);
        return k;
    }

    Ref<ZoObject> integer(const pugi::xml_node& n) {
        if (hasElementChildren(n)) return fail("Unexpected element inside <integer>", n), nullptr;
        std::string t(trim(content(n, scratch)));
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
        if (hasElementChildren(n)) return fail("Unexpected element inside <real>", n), nullptr;
        std::string t(trim(content(n, scratch)));
        std::string low;
        for (char c : t) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (low == "nan" || low == "+nan" || low == "-nan") return ZoNumber::numberWithDouble(std::nan(""));
        if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity")
            return ZoNumber::numberWithDouble(INFINITY);
        if (low == "-inf" || low == "-infinity") return ZoNumber::numberWithDouble(-INFINITY);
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
        if (hasElementChildren(n)) return fail("Unexpected element inside <data>", n), nullptr;
        std::string_view t = content(n, scratch);
        std::vector<std::uint8_t> out;
        out.reserve(t.size() * 3 / 4);
        std::uint32_t acc = 0;
        int bits = 0;
        bool pad = false;
        for (unsigned char c : t) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c == '=') {
                pad = true;
                continue;
            }
            int v = b64Value(c);
            if (v < 0 || pad) return fail("Malformed base64 data", n), nullptr;
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
            }
        }
        if (options == ZoPropertyListMutableContainersAndLeaves) return make<ZoMutableData>(std::move(out));
        return ZoData::dataWithVector(std::move(out));
    }

    Ref<ZoObject> date(const pugi::xml_node& n) {
        if (hasElementChildren(n)) return fail("Unexpected element inside <date>", n), nullptr;
        std::string t(trim(content(n, scratch)));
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

}  // namespace

Ref<ZoData> writeXML(const ZoObject* plist, Ref<ZoError>* err) {
    Writer w;
    w.out = kHeader;
    if (!w.value(plist, 0)) {
        ZoSetError(err, error(ZoPropertyListWriteInvalidError, "%s", w.failure.c_str()));
        return nullptr;
    }
    w.out += "</plist>\n";
    return ZoData::dataWithBytes(w.out.data(), w.out.size());
}

Ref<ZoObject> readXML(const ZoData* data, ZoPropertyListMutabilityOptions options, Ref<ZoError>* err) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(data->bytes(), data->length(),
                                               pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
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
    Reader rd{options, {}, {}, {}};
    auto v = rd.value(top, 0);
    if (!v) ZoSetError(err, error(ZoPropertyListReadCorruptError, "%s", rd.failure.c_str()));
    return v;
}

}  // namespace zo::plist_detail
