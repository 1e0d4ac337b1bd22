/*
 * Turns registry text into a Hive and back. parse decodes the bytes to UTF-16, splits them into
 * lines and applies section and value lines in order, so later lines override or delete what
 * earlier ones made; serialize writes UTF-16LE that parse reads back. A Hive is a flat vector of
 * keys with full paths, searched linearly, and the tree exists just in those paths. Lookups all go
 * through sameName, while stored names keep their first spelling. Pointers from find and ensure go
 * stale once keys are added or erased.
 */
#include "regfile.hpp"

#include <unicode/uchar.h>

#include <cstdio>

namespace registry::regfile {

namespace {

// Upper-cases one UTF-16 unit, with a shortcut for ASCII. Surrogate halves stay as they are
// because a half is not a character ICU could map, so letters outside the BMP compare by exact
// case. One unit in gives one unit out, which lets sameName compare lengths first.
char16_t fold(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    return static_cast<char16_t>(u_toupper(c));
}

// True when path lies strictly below prefix; equal paths give false. The separator test stops
// "Soft" from matching "Software\A", since unit 4 is "t" and not "\". The empty prefix is the
// root, which has every non-empty path below it.
bool isPrefixPath(const std::u16string& prefix, const std::u16string& path) {
    if (prefix.empty()) return !path.empty();
    if (path.size() <= prefix.size() || path[prefix.size()] != u'\\') return false;
    return sameName(prefix, path.substr(0, prefix.size()));
}

// UTF-8 to UTF-16; false on a malformed sequence.
bool fromUtf8(const std::string& in, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        char32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index must lie within the input
        // before the loop reads it. A sequence cut off at the end of the file fails here.
        if (i + static_cast<std::size_t>(extra) >= in.size() && extra) return false;
        for (int k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms such as C0 80, which would decode to 0, as well as surrogate code
        // points and values above the Unicode range. Each character thus has one accepted byte
        // form.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Beyond the BMP a character takes two units. U+1F600 leaves 0xF600 after the subtraction;
        // its top bits 0x3D give D83D and its low ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Widens each byte to one unit. The cast through unsigned char keeps a byte of 0x80 or more from
// being sign-extended to 0xFFxx.
std::u16string ascii(const char* s) {
    std::u16string r;
    while (*s) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
    return r;
}

void trimLeft(std::u16string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    s.erase(0, i);
}
// Dropping "\r" here lets parse split on "\n" alone and accept both CRLF and LF files. Because
// blanks go too, a continuation "\" is the last unit of its line even when spaces follow it.
void trimRight(std::u16string& s) {
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r')) s.pop_back();
}

int hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A quoted text starting at line[pos] == '"'; pos ends after the closing quote.
bool readQuoted(const std::u16string& line, std::size_t& pos, std::u16string& out) {
    out.clear();
    ++pos;
    while (pos < line.size()) {
        char16_t c = line[pos++];
        if (c == u'"') return true;
        if (c == u'\\') {
            if (pos >= line.size()) return false;
            char16_t e = line[pos++];
            if (e == u'\\' || e == u'"') out.push_back(e);
            else if (e == u'n') out.push_back(u'\n');
            else if (e == u'r') out.push_back(u'\r');
            else if (e == u'0') out.push_back(u'\0');
            else return false;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// Reads comma-separated bytes of one or two digits: "1,a0" gives 01 A0, while "1a2" fails because
// a comma must follow 1a. Blank text is valid and gives no bytes, which is how zero-length data
// comes back from a bare "hex:". On failure out may hold the bytes read so far.
bool readHexBytes(const std::u16string& text, std::string& out) {
    out.clear();
    std::size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    };
    skip();
    if (i == text.size()) return true;
    for (;;) {
        skip();
        if (i >= text.size()) return false;
        int hi = hexDigit(text[i]);
        int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (hi < 0) return false;
        // The second character is no hex digit or is past the end, so the first digit is a whole
        // byte. If that character is neither blank nor comma, the check below rejects it.
        if (lo < 0) {
            out.push_back(static_cast<char>(hi));
            ++i;
        } else {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
        skip();
        if (i == text.size()) return true;
        if (text[i] != u',') return false;
        ++i;
        skip();
        if (i == text.size()) return true;  // a trailing comma
    }
}

// Writes the low byte first whatever the host's byte order: "A" (0x0041) becomes 41 00. Used both
// for string data and for the whole output file.
std::string utf16le(const std::u16string& s) {
    std::string r;
    r.reserve(s.size() * 2);
    for (char16_t c : s) {
        r.push_back(static_cast<char>(c & 0xFF));
        r.push_back(static_cast<char>(c >> 8));
    }
    return r;
}

// Value data that "..." can carry exactly: one terminator at the end and
// nothing a line could not hold.
bool plainString(const Value& v) {
    // Type 1 is the type parse gives to quoted data. Other types, odd lengths and data too short
    // for a terminator must go out as hex to keep their exact bytes.
    if (v.type != 1 || v.bytes.size() < 2 || v.bytes.size() % 2) return false;
    std::size_t n = v.bytes.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = static_cast<char16_t>(static_cast<unsigned char>(v.bytes[2 * i]) |
                                           (static_cast<unsigned char>(v.bytes[2 * i + 1]) << 8));
        // The last unit decides: it must be the terminator. A zero any earlier falls under the
        // control-character test below, so data with two terminators is written as hex and keeps
        // both.
        if (i + 1 == n) return c == 0;
        if (c < 0x20) return false;
    }
    return false;
}

// Escapes just the backslash and the quote, so callers first rule out control characters with
// plainString or nameCanBeQuoted. C:\a comes out as "C:\\a", the form readQuoted undoes.
std::u16string quote(const std::u16string& s) {
    std::u16string r = u"\"";
    for (char16_t c : s) {
        if (c == u'\\' || c == u'"') r.push_back(u'\\');
        r.push_back(c);
    }
    r.push_back(u'"');
    return r;
}

bool nameCanBeQuoted(const std::u16string& s) {
    for (char16_t c : s)
        if (c < 0x20) return false;
    return true;
}

}  // namespace

// Compares unit by unit after folding, so strings of different length are never equal: "ß" does
// not match "SS".
bool sameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Splits sub at backslashes and appends the non-empty pieces, so "A" with "\B\\C\" gives "A\B\C".
// base is copied unchanged and should already be in this form. With an empty base the result has
// no leading separator, which is the form that stored paths and ensure rely on.
std::u16string joinPath(const std::u16string& base, const std::u16string& sub) {
    std::u16string r = base;
    std::size_t i = 0;
    while (i <= sub.size()) {
        std::size_t j = sub.find(u'\\', i);
        if (j == std::u16string::npos) j = sub.size();
        if (j > i) {
            if (!r.empty()) r.push_back(u'\\');
            r.append(sub, i, j - i);
        }
        i = j + 1;
    }
    return r;
}

// An empty name finds the default value. The pointer is good until values is next changed.
const Value* KeyNode::value(const std::u16string& name) const {
    for (const Value& v : values)
        if (sameName(v.name, name)) return &v;
    return nullptr;
}

// Overwrites a value in place, keeping its position and the spelling of its name, or appends a new
// one. This keeps names unique within a key, so value and remove can stop at the first match.
void KeyNode::set(const std::u16string& name, std::uint32_t type, const std::string& bytes) {
    for (Value& v : values)
        if (sameName(v.name, name)) {
            v.type = type;
            v.bytes = bytes;
            return;
        }
    values.push_back(Value{name, type, bytes});
}

bool KeyNode::remove(const std::u16string& name) {
    for (auto it = values.begin(); it != values.end(); ++it)
        if (sameName(it->name, name)) {
            values.erase(it);
            return true;
        }
    return false;
}

// Shares the const search; the cast is sound because this object is not const here.
KeyNode* Hive::find(const std::u16string& path) {
    return const_cast<KeyNode*>(static_cast<const Hive*>(this)->find(path));
}

const KeyNode* Hive::find(const std::u16string& path) const {
    for (const KeyNode& k : keys)
        if (sameName(k.path, path)) return &k;
    return nullptr;
}

// Walks the path one component at a time and adds what is missing, each parent before its child.
// created is set to true on an addition but not reset otherwise, so the caller must start it at
// false. An empty path returns the root. The returned reference dies with the next addition or
// erase.
KeyNode& Hive::ensure(const std::u16string& path, bool& created) {
    // An index and not a pointer, because push_back below may move the vector's storage. It starts
    // at the root, the parent of the first component.
    std::size_t last = 0;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t j = path.find(u'\\', pos);
        if (j == std::u16string::npos) j = path.size();
        const KeyNode* k = find(path.substr(0, j));
        if (k) {
            last = static_cast<std::size_t>(k - keys.data());
        } else {
            // Parents keep the case they are stored with.
            std::u16string stored = keys[last].path.empty() ? path.substr(pos, j - pos)
                                                            : keys[last].path + u"\\" + path.substr(pos, j - pos);
            keys.push_back(KeyNode{stored, {}});
            created = true;
            last = keys.size() - 1;
        }
        pos = j + 1;
    }
    return keys[last];
}

bool Hive::hasChildren(const std::u16string& path) const {
    for (const KeyNode& k : keys)
        if (isPrefixPath(path, k.path)) return true;
    return false;
}

// path must not be empty: that would drop the root as well and break the rule that keys[0] exists,
// on which ensure depends. Both parse and deleteKey turn an empty path away first. The survivors
// keep their order, so parents still precede children.
void Hive::erase(const std::u16string& path) {
    std::vector<KeyNode> kept;
    for (KeyNode& k : keys)
        if (!sameName(k.path, path) && !isPrefixPath(path, k.path)) kept.push_back(std::move(k));
    keys = std::move(kept);
}

bool parse(const std::string& bytes, const char* rootName, Hive& hive) {
    // Starts from a lone root, so nothing of the caller's old contents remains. After a failure
    // the hive may hold the sections read up to the bad line.
    hive = Hive{};
    std::u16string text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // After the two-byte mark the text must consist of whole 16-bit units, so an odd length
        // means a truncated file.
        if (bytes.size() % 2) return false;
        for (std::size_t i = 2; i < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    } else {
        std::size_t skip = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        if (!fromUtf8(bytes.substr(skip), text)) return false;
    }
    // A file of no text counts as an empty root. One with just blanks or comments fails at the end
    // instead, as it has no header.
    if (text.empty()) return true;
    std::vector<std::u16string> lines;
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t j = text.find(u'\n', i);
        if (j == std::u16string::npos) j = text.size();
        std::u16string line = text.substr(i, j - i);
        trimRight(line);
        lines.push_back(line);
        i = j + 1;
    }
    const std::u16string root = ascii(rootName);
    bool header = false;
    KeyNode* current = nullptr;
    std::u16string currentPath;
    bool inDeleted = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::u16string line = lines[n];
        trimLeft(line);
        if (line.empty() || line[0] == u';') continue;
        if (!header) {
            if (line != u"Windows Registry Editor Version 5.00" && line != u"REGEDIT4") return false;
            header = true;
            continue;
        }
        if (line[0] == u'[') {
            // A lone "[" fails here as well, so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != u']') return false;
            std::u16string inner = line.substr(1, line.size() - 2);
            bool del = !inner.empty() && inner[0] == u'-';
            if (del) inner.erase(0, 1);
            if (inner.size() < root.size() || !sameName(inner.substr(0, root.size()), root)) return false;
            // The root name must end at a separator or at the end of the section; otherwise a
            // longer name that merely starts with it would be accepted.
            if (inner.size() > root.size() && inner[root.size()] != u'\\') return false;
            std::u16string path = joinPath(std::u16string(), inner.substr(root.size()));
            if (del) {
                if (!path.empty()) hive.erase(path);
            else return false;  // a root cannot go
                // The erase rebuilt the key vector, so the old pointer is stale. Null together
                // with inDeleted makes the value lines that follow be skipped, whereas value lines
                // before any section are an error.
                current = nullptr;
                inDeleted = true;
                continue;
            }
            bool created = false;
            hive.ensure(path, created);
            currentPath = path;
            current = hive.find(path);
            inDeleted = false;
            continue;
        }
        if (!current) {
            if (inDeleted) continue;  // values of a deleted key go with it
            return false;
        }
        std::size_t pos = 0;
        std::u16string name;
        if (line[0] == u'@') {
            pos = 1;
        } else if (line[0] == u'"') {
            if (!readQuoted(line, pos, name)) return false;
        } else {
            return false;
        }
        while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
        if (pos >= line.size() || line[pos] != u'=') return false;
        ++pos;
        while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
        std::u16string data = line.substr(pos);
        // Cannot be null: keys are added or erased by section lines alone, and those either set
        // currentPath to an existing key or clear current.
        current = hive.find(currentPath);
        // An unquoted "-" deletes the value. Deleting one that does not exist is no error, so the
        // result of remove is ignored.
        if (data == u"-") {
            current->remove(name);
            continue;
        }
        if (!data.empty() && data[0] == u'"') {
            std::size_t p = 0;
            std::u16string s;
            if (!readQuoted(data, p, s)) return false;
            std::u16string rest = data.substr(p);
            trimLeft(rest);
            if (!rest.empty() && rest[0] != u';') return false;
            // The quotes leave the terminator implied, but the stored bytes include it: "Hi"
            // becomes 48 00 69 00 00 00. plainString looks for it when writing.
            s.push_back(u'\0');
            current->set(name, 1, utf16le(s));
            continue;
        }
        if (data.compare(0, 6, u"dword:") == 0) {
            std::u16string digits = data.substr(6);
            // Eight digits fill the 32 bits exactly, so the shifts below cannot lose any.
            if (digits.empty() || digits.size() > 8) return false;
            std::uint32_t v = 0;
            for (char16_t c : digits) {
                int d = hexDigit(c);
                if (d < 0) return false;
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            std::string b(4, '\0');
            // Stored low byte first: dword:00000102 becomes 02 01 00 00.
            for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
            current->set(name, 4, b);
            continue;
        }
        if (data.compare(0, 3, u"hex") != 0) return false;
        // Plain "hex:" means type 3. A type in parentheses is itself hexadecimal, so hex(10) is
        // type 16.
        std::uint32_t type = 3;
        std::size_t p = 3;
        if (p < data.size() && data[p] == u'(') {
            std::size_t close = data.find(u')', p);
            // Refuses "hex()" and more than eight digits, so the type fits in 32 bits.
            if (close == std::u16string::npos || close == p + 1 || close - p > 9) return false;
            type = 0;
            for (std::size_t k = p + 1; k < close; ++k) {
                int d = hexDigit(data[k]);
                if (d < 0) return false;
                type = type * 16 + static_cast<std::uint32_t>(d);
            }
            p = close + 1;
        }
        if (p >= data.size() || data[p] != u':') return false;
        std::u16string hex = data.substr(p + 1);
        // Long values continue on the next lines after a trailing "\".
        while (!hex.empty() && hex.back() == u'\\') {
            hex.pop_back();
            // Advances the outer loop's own counter, so the joined lines are not parsed again as
            // values. "hex:01,\" followed by "  02" yields "01,02"; a "\" on the last line fails.
            if (++n >= lines.size()) return false;
            std::u16string next = lines[n];
            trimLeft(next);
            hex += next;
        }
        std::string b;
        if (!readHexBytes(hex, b)) return false;
        current->set(name, type, b);
    }
    return header;
}

std::string serialize(const Hive& hive, const char* rootName) {
    std::u16string out = u"Windows Registry Editor Version 5.00\r\n\r\n";
    const std::u16string root = ascii(rootName);
    for (const KeyNode& k : hive.keys) {
        // The root exists without being written, so it needs a section only for its values. Other
        // keys are written even when they have none, or they would be gone on the next read.
        if (k.path.empty() && k.values.empty()) continue;
        out += u"[" + root + (k.path.empty() ? u"" : u"\\" + k.path) + u"]\r\n";
        for (const Value& v : k.values) {
            std::u16string line;
            if (v.name.empty()) {
                line = u"@";
            } else if (nameCanBeQuoted(v.name)) {
                line = quote(v.name);
            } else {
                // A name regedit cannot write keeps its control characters escaped.
                std::u16string q = u"\"";
                for (char16_t c : v.name) {
                    if (c == u'\\' || c == u'"') q += u'\\', q += c;
                    else if (c == u'\n') q += u"\\n";
                    else if (c == u'\r') q += u"\\r";
                    else if (c == 0) q += u"\\0";
                    else q += c;
                }
                line = q + u"\"";
            }
            line += u"=";
            if (plainString(v)) {
                std::u16string s;
                // Stops before the last two bytes, the terminator that parse adds back.
                for (std::size_t i = 0; i + 2 < v.bytes.size(); i += 2)
                    s.push_back(static_cast<char16_t>(static_cast<unsigned char>(v.bytes[i]) |
                                                      (static_cast<unsigned char>(v.bytes[i + 1]) << 8)));
                line += quote(s);
            } else if (v.type == 4 && v.bytes.size() == 4) {
                std::uint32_t d = 0;
                // Gathers from the highest byte down: 02 01 00 00 gives 0x102, printed as
                // 00000102.
                for (int b = 3; b >= 0; --b) d = (d << 8) | static_cast<unsigned char>(v.bytes[static_cast<std::size_t>(b)]);
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", d);
                line += ascii(buf);
            } else {
                // The longest prefix, "hex(ffffffff):", takes 15 bytes with its terminator. The
                // bytes then go out on one line without continuations.
                char buf[24];
                if (v.type == 3) std::snprintf(buf, sizeof buf, "hex:");
                else std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
                line += ascii(buf);
                for (std::size_t i = 0; i < v.bytes.size(); ++i) {
                    std::snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", static_cast<unsigned char>(v.bytes[i]));
                    line += ascii(buf);
                }
            }
            out += line + u"\r\n";
        }
        out += u"\r\n";
    }
    // The two-byte mark is what makes parse choose UTF-16LE.
    return "\xFF\xFE" + utf16le(out);
}

}  // namespace registry::regfile
