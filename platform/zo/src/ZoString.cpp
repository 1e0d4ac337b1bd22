/*
 * Holds text as a UTF-16 string, s_, and builds, compares, searches, cuts and edits it, so indexes
 * and lengths count 16-bit units and not letters. Simple operations work on the units directly.
 * Comparison and search that must look past case, accents or composed forms first turn both texts
 * into folded code points that remember which part of the original they came from, then map a hit
 * back to original units. Operations on immutable text return results as text objects, while the
 * mutable class edits s_ in place. Its editing methods validate their arguments first, then drop
 * the cached UTF-8 form, then change s_, and new ones must keep that order.
 */
#include "zo/ZoString.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <cstring>

#include "unicode_util.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"

namespace zo {

std::string zoFormatV(const char* fmt, va_list ap);

ZO_DEFINE_CLASS(ZoString, ZoObject)
ZO_DEFINE_CLASS(ZoMutableString, ZoString)

namespace {
[[noreturn]] void rangeError(const char* what, ZoRange r, ZoUInteger len) {
    ZoException::raise(ZoRangeException, "-[ZoString %s]: Range {%llu, %llu} out of bounds; string length %llu", what,
                       static_cast<unsigned long long>(r.location), static_cast<unsigned long long>(r.length),
                       static_cast<unsigned long long>(len));
}
// Subtracts instead of adding so that a huge length cannot wrap around: with len 5, {4, 2} fails
// because 2 is greater than 5 - 4, while {5, 0} passes as the empty range at the end.
bool rangeOk(ZoRange r, ZoUInteger len) { return r.location <= len && r.length <= len - r.location; }

// When the bytes are not valid UTF-8 the whole input is read again with one unit per byte, so the
// bytes 41 FF become U+0041 U+00FF. Callers thus get some text back where stringWithUTF8String
// would return null.
std::u16string fromUtf8Lossy(std::string_view s) {
    std::u16string out;
    if (uni::utf8ToUtf16(s, out)) return out;
    // A failed conversion may have left units behind, and they must not precede the bytewise copy.
    out.clear();
    for (unsigned char c : s) out.push_back(c);
    return out;
}
}  // namespace

// Construction ---------------------------------------------------------------

Ref<ZoString> ZoString::string() { return make<ZoString>(); }

// One shared instance, made on the first call and deliberately leaked, so the returned pointer
// stays usable until the process ends and the caller owns nothing.
ZoString* ZoString::empty() {
    static ZoString* e = make<ZoString>().leak();
    return e;
}

Ref<ZoString> ZoString::stringWithString(const ZoString* other) {
    return make<ZoString>(other ? other->s_ : std::u16string());
}

// Malformed UTF-8 gives a null result rather than a repaired text, so callers with unchecked bytes
// have to test for it.
Ref<ZoString> ZoString::stringWithUTF8String(std::string_view utf8) {
    std::u16string u;
    if (!uni::utf8ToUtf16(utf8, u)) return nullptr;
    return make<ZoString>(std::move(u));
}

Ref<ZoString> ZoString::stringWithCharacters(const ZoUnichar* chars, ZoUInteger length) {
    return make<ZoString>(std::u16string(chars, chars + length));
}

Ref<ZoString> ZoString::stringWithU16(std::u16string units) { return make<ZoString>(std::move(units)); }

Ref<ZoString> ZoString::stringWithData(const ZoData* data, ZoStringEncoding encoding) {
    if (!data) return nullptr;
    return stringWithBytes(data->bytes(), data->length(), encoding);
}

// The length comes from strlen, so the bytes are read up to the first zero byte. An encoding whose
// characters contain zero bytes has to come in through stringWithBytes with an explicit length.
Ref<ZoString> ZoString::stringWithCString(const char* bytes, ZoStringEncoding encoding) {
    if (!bytes) return nullptr;
    return stringWithBytes(bytes, std::strlen(bytes), encoding);
}

Ref<ZoString> ZoString::stringWithFormatC(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Ref<ZoString> r = stringWithFormatV(format, ap);
    va_end(ap);
    return r;
}

// The formatter yields bytes, which may not be valid UTF-8, for instance when an argument brings
// in other bytes. The lossy conversion keeps that from turning the result into null.
Ref<ZoString> ZoString::stringWithFormatV(const char* format, va_list args) {
    return make<ZoString>(fromUtf8Lossy(zoFormatV(format, args)));
}

Ref<ZoString> ZoString::stringWithFormatV(const ZoString* format, va_list args) {
    return stringWithFormatV(format ? format->UTF8String() : "", args);
}

// Access ---------------------------------------------------------------------

ZoUnichar ZoString::characterAtIndex(ZoUInteger index) const {
    if (index >= s_.size()) rangeError("characterAtIndex:", {index, 1}, s_.size());
    return s_[index];
}

// The buffer must have room for range.length units. No terminating zero is written.
void ZoString::getCharacters(ZoUnichar* buffer, ZoRange range) const {
    if (!rangeOk(range, s_.size())) rangeError("getCharacters:range:", range, s_.size());
    std::copy_n(s_.data() + range.location, range.length, buffer);
}

std::string ZoString::utf8() const {
    std::string out;
    uni::utf16ToUtf8(s_, out, true);
    return out;
}

// The pointer belongs to this object's cache: it stays good until the text is changed or
// destroyed, and callers must not free it. The lock lets several readers ask at once while just
// one of them builds the cache.
const char* ZoString::UTF8String() const {
    std::lock_guard<std::mutex> g(cacheLock_);
    if (!utf8Cache_) {
        utf8Cache_ = std::make_unique<std::string>(utf8());
        // Tells dropCaches that there is something to clear, so that edits to a text never asked
        // for its UTF-8 form skip the lock.
        cached_.store(true, std::memory_order_relaxed);
    }
    return utf8Cache_->c_str();
}

void ZoString::dropCaches() {
    // Only a change calls this, and nothing may read a text while it
    // changes, so the flag is not raced.
    if (!cached_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(cacheLock_);
    cached_.store(false, std::memory_order_relaxed);
    utf8Cache_.reset();
    cCache_.clear();
}

// Exactly ZoString means the units cannot change, so the object itself will do. An instance of a
// subclass, such as a mutable text, is copied so that later edits do not show in the result.
Ref<ZoString> ZoString::description() const {
    if (isMemberOfClass(ZoString::staticClass())) return self<ZoString>();
    return make<ZoString>(s_);
}

namespace {
// Equal units, compared as memory (char_traits<char16_t> compares unit by unit).
bool sameUnits(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}
}  // namespace

// Compares units without normalising and ignores whether either side is mutable. A precomposed
// U+00E9 and the pair e, U+0301 are therefore unequal here, although compare with no options calls
// them the same.
bool ZoString::isEqual(const ZoObject* other) const {
    if (other == this) return true;
    if (!other) return false;
    // The two classes of text are told by their class object; only another
    // class needs the cast.
    const ZoClass* c = other->classObject();
    const ZoString* o = c == ZoString::staticClass() || c == ZoMutableString::staticClass()
                            ? static_cast<const ZoString*>(other)
                            : dynamic_cast<const ZoString*>(other);
    return o && sameUnits(o->s_, s_);
}

// The hash is computed from the units alone, so texts that isEqual calls equal hash alike
// whichever class they have. dropCaches does not reset hash_, so keepsHash_ must be false for a
// text whose units can change.
ZoUInteger ZoString::hash() const {
    // Texts are keys of nearly every dictionary: an immutable one works its
    // hash out once (a value of 0 is simply worked out again).
    if (keepsHash_)
        if (ZoUInteger kept = hash_.load(std::memory_order_relaxed)) return kept;
    std::uint64_t h = 1469598103934665603ull;
    for (char16_t c : s_) {
        h ^= c;
        h *= 1099511628211ull;
    }
    if (keepsHash_) hash_.store(h, std::memory_order_relaxed);
    return h;
}

// Shares the object under the same exact-class test as description.
Ref<ZoObject> ZoString::copy() const {
    if (isMemberOfClass(ZoString::staticClass())) return self();
    return make<ZoString>(s_);
}

Ref<ZoObject> ZoString::mutableCopy() const { return make<ZoMutableString>(s_); }

bool ZoString::isEqualToString(const ZoString* other) const { return other && sameUnits(other->s_, s_); }

// Bytes that are not valid UTF-8 equal no text, not even one built from them by the lossy
// conversion.
bool ZoString::isEqualToString(std::string_view utf8) const {
    std::u16string u;
    return uni::utf8ToUtf16(utf8, u) && u == s_;
}

// An empty prefix answers false, unlike the usual convention for string prefixes, and hasSuffix
// and the UTF-8 overloads follow the same rule. The comparison is by unit, with no folding. The
// size test must come before std::equal, which would otherwise read past the end of s_.
bool ZoString::hasPrefix(const ZoString* prefix) const {
    return prefix && !prefix->s_.empty() && s_.size() >= prefix->s_.size() &&
           std::equal(prefix->s_.begin(), prefix->s_.end(), s_.begin());
}

bool ZoString::hasSuffix(const ZoString* suffix) const {
    return suffix && !suffix->s_.empty() && s_.size() >= suffix->s_.size() &&
           std::equal(suffix->s_.rbegin(), suffix->s_.rend(), s_.rbegin());
}

bool ZoString::hasPrefix(std::string_view prefix) const {
    std::u16string u;
    if (!uni::utf8ToUtf16(prefix, u) || u.empty() || u.size() > s_.size()) return false;
    return std::equal(u.begin(), u.end(), s_.begin());
}

bool ZoString::hasSuffix(std::string_view suffix) const {
    std::u16string u;
    if (!uni::utf8ToUtf16(suffix, u) || u.empty() || u.size() > s_.size()) return false;
    return std::equal(u.rbegin(), u.rend(), s_.rbegin());
}

// Substrings -----------------------------------------------------------------

Ref<ZoString> ZoString::substringFromIndex(ZoUInteger from) const {
    if (from > s_.size()) rangeError("substringFromIndex:", {from, 0}, s_.size());
    return make<ZoString>(s_.substr(from));
}

Ref<ZoString> ZoString::substringToIndex(ZoUInteger to) const {
    if (to > s_.size()) rangeError("substringToIndex:", {0, to}, s_.size());
    return make<ZoString>(s_.substr(0, to));
}

Ref<ZoString> ZoString::substringWithRange(ZoRange range) const {
    if (!rangeOk(range, s_.size())) rangeError("substringWithRange:", range, s_.size());
    return make<ZoString>(s_.substr(range.location, range.length));
}

Ref<ZoString> ZoString::stringByAppendingString(const ZoString* other) const {
    if (!other) ZoException::raise(ZoInvalidArgumentException, "-[ZoString stringByAppendingString:]: nil argument");
    return make<ZoString>(s_ + other->s_);
}

Ref<ZoString> ZoString::stringByReplacingOccurrencesOfString(const ZoString* target,
                                                             const ZoString* replacement) const {
    return stringByReplacingOccurrencesOfString(target, replacement, 0, {0, s_.size()});
}

// Runs the search and rebuild of the mutable class on a copy, so the rules there apply here too: a
// null target or replacement raises, and so does a range outside the text.
Ref<ZoString> ZoString::stringByReplacingOccurrencesOfString(const ZoString* target, const ZoString* replacement,
                                                             ZoStringCompareOptions options, ZoRange range) const {
    auto m = make<ZoMutableString>(s_);
    m->replaceOccurrencesOfString(target, replacement, options, range);
    return make<ZoString>(m->u16());
}

// A null replacement deletes the range.
Ref<ZoString> ZoString::stringByReplacingCharactersInRange(ZoRange range, const ZoString* replacement) const {
    if (!rangeOk(range, s_.size())) rangeError("stringByReplacingCharactersInRange:withString:", range, s_.size());
    std::u16string r = s_;
    r.replace(range.location, range.length, replacement ? replacement->s_ : std::u16string());
    return make<ZoString>(std::move(r));
}

// Trims whole code points from both ends. If every code point is in the set, the first loop brings
// b up to e, the second does not run and the result is empty.
Ref<ZoString> ZoString::stringByTrimmingCharactersInSet(const ZoCharacterSet* set) const {
    if (!set) return make<ZoString>(s_);
    std::size_t b = 0, e = s_.size();
    while (b < e) {
        std::size_t i = b;
        char32_t cp = uni::next(s_, i);
        if (!set->longCharacterIsMember(cp)) break;
        b = i;
    }
    while (e > b) {
        std::size_t start = e - 1;
        // Going backwards, a low surrogate is the second half of a pair, so step to its high half
        // and test the pair as one code point. The start > b test keeps this from reaching into
        // what the front loop has already trimmed.
        if (uni::isLow(s_[start]) && start > b && uni::isHigh(s_[start - 1])) --start;
        std::size_t i = start;
        char32_t cp = uni::next(s_, i);
        if (!set->longCharacterIsMember(cp)) break;
        e = start;
    }
    return make<ZoString>(s_.substr(b, e - b));
}

// Pads or cuts to exactly newLength units, repeating the pad from startIndex. "ab" padded to 5
// with "xyz" from index 1 gives "abyzx": k runs 1, 2, then wraps to 0. The pad is checked after
// the cutting case, so a bad one raises just when padding is needed.
Ref<ZoString> ZoString::stringByPaddingToLength(ZoUInteger newLength, const ZoString* pad,
                                                ZoUInteger startIndex) const {
    if (newLength <= s_.size()) return make<ZoString>(s_.substr(0, newLength));
    if (!pad || pad->s_.empty() || startIndex >= pad->s_.size())
        ZoException::raise(ZoRangeException, "-[ZoString stringByPaddingToLength:withString:startingAtIndex:]: bad pad");
    std::u16string r = s_;
    std::size_t k = startIndex;
    while (r.size() < newLength) {
        r.push_back(pad->s_[k]);
        k = (k + 1) % pad->s_.size();
    }
    return make<ZoString>(std::move(r));
}

// Empty pieces are kept, so n separators found give n + 1 pieces: "a,,b" split at "," gives "a",
// "" and "b". A null or empty separator returns the whole text as one piece, which also avoids a
// search that would match without moving forward.
Ref<ZoArray> ZoString::componentsSeparatedByString(const ZoString* separator) const {
    auto out = ZoMutableArray::array();
    if (!separator || separator->s_.empty()) {
        out->addObject(make<ZoString>(s_));
        return out;
    }
    std::size_t from = 0;
    for (;;) {
        std::size_t at = s_.find(separator->s_, from);
        if (at == std::u16string::npos) break;
        out->addObject(make<ZoString>(s_.substr(from, at - from)));
        from = at + separator->s_.size();
    }
    out->addObject(make<ZoString>(s_.substr(from)));
    return out;
}

Ref<ZoArray> ZoString::componentsSeparatedByCharactersInSet(const ZoCharacterSet* set) const {
    auto out = ZoMutableArray::array();
    std::size_t from = 0, i = 0;
    while (i < s_.size()) {
        std::size_t at = i;
        char32_t cp = uni::next(s_, i);
        if (set && set->longCharacterIsMember(cp)) {
            out->addObject(make<ZoString>(s_.substr(from, at - from)));
            // i already stands past the separator, so one that takes two units is left out whole.
            from = i;
        }
    }
    out->addObject(make<ZoString>(s_.substr(from)));
    return out;
}

// Case and normalisation -------------------------------------------------------

namespace {
icu::UnicodeString toIcu(const std::u16string& s) {
    return icu::UnicodeString(s.data(), static_cast<int32_t>(s.size()));
}
// The ICU buffer need not end in a zero, so the end is taken from length().
std::u16string fromIcu(const icu::UnicodeString& u) {
    return std::u16string(u.getBuffer(), u.getBuffer() + u.length());
}
// compose picks the C forms and compat the K forms, so (false, false) is NFD and (true, true) is
// NFKC. If ICU reports an error the text comes back unchanged, and callers get no sign of it.
std::u16string normalize(const std::u16string& s, bool compose, bool compat) {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = compat ? (compose ? icu::Normalizer2::getNFKCInstance(err)
                                                  : icu::Normalizer2::getNFKDInstance(err))
                                       : (compose ? icu::Normalizer2::getNFCInstance(err)
                                                  : icu::Normalizer2::getNFDInstance(err));
    if (U_FAILURE(err)) return s;
    icu::UnicodeString out = n->normalize(toIcu(s), err);
    if (U_FAILURE(err)) return s;
    return fromIcu(out);
}
}  // namespace

// The root locale keeps the result independent of the user's settings: "I" becomes "i" even on a
// Turkish system.
Ref<ZoString> ZoString::lowercaseString() const {
    icu::UnicodeString u = toIcu(s_);
    u.toLower(icu::Locale::getRoot());
    return make<ZoString>(fromIcu(u));
}

// The result can be longer than the input, as U+00DF becomes "SS", so indexes into the old text do
// not carry over.
Ref<ZoString> ZoString::uppercaseString() const {
    icu::UnicodeString u = toIcu(s_);
    u.toUpper(icu::Locale::getRoot());
    return make<ZoString>(fromIcu(u));
}

// "heLLo wORLD" becomes "Hello World". Runs of white space are copied through as they are.
Ref<ZoString> ZoString::capitalizedString() const {
    // First letter of each word upper case, the rest lower case; words are
    // separated by white space.
    std::u16string out;
    bool startOfWord = true;
    for (std::size_t i = 0; i < s_.size();) {
        std::size_t at = i;
        char32_t cp = uni::next(s_, i);
        if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
            out.append(s_, at, i - at);
            startOfWord = true;
            continue;
        }
        icu::UnicodeString one(static_cast<UChar32>(cp));
        if (startOfWord) one.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
        else one.toLower(icu::Locale::getRoot());
        out += fromIcu(one);
        startOfWord = false;
    }
    return make<ZoString>(std::move(out));
}

// Canonical decomposition splits U+00E9 into e and U+0301, and the precomposed form below joins
// them again.
Ref<ZoString> ZoString::decomposedStringWithCanonicalMapping() const { return make<ZoString>(normalize(s_, false, false)); }
Ref<ZoString> ZoString::precomposedStringWithCanonicalMapping() const { return make<ZoString>(normalize(s_, true, false)); }
// The compatibility mappings also replace look-alike forms, such as the ligature U+FB01 by "fi".
// That loses information which composing does not bring back.
Ref<ZoString> ZoString::decomposedStringWithCompatibilityMapping() const { return make<ZoString>(normalize(s_, false, true)); }
Ref<ZoString> ZoString::precomposedStringWithCompatibilityMapping() const { return make<ZoString>(normalize(s_, true, true)); }

// Comparison and search --------------------------------------------------------

namespace {

// The text seen through the options: a sequence of code points, each
// remembering the composed sequence of the original it came from.
struct Folded {
    std::vector<char32_t> cps;
    std::vector<std::uint32_t> chunkOf;  // per folded code point
    std::vector<std::uint32_t> chunkStart;  // original index per chunk, plus the end
};

bool isExtender(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND); }

// Appends the folded form of units b to e to out. Ignoring accents needs the decomposed form even
// in a literal search, because a mark can be dropped only once it stands apart from its letter:
// U+00C9 becomes E, U+0301, then e, U+0301, then just e.
void foldChunk(const std::u16string& s, std::size_t b, std::size_t e, ZoStringCompareOptions opt,
               std::vector<char32_t>& out) {
    bool literal = opt & ZoLiteralSearch;
    bool ci = opt & ZoCaseInsensitiveSearch;
    bool di = opt & ZoDiacriticInsensitiveSearch;
    std::u16string chunk = s.substr(b, e - b);
    if (!literal || di) chunk = normalize(chunk, false, false);
    if (ci) {
        icu::UnicodeString u = toIcu(chunk);
        u.foldCase(U_FOLD_CASE_DEFAULT);
        chunk = fromIcu(u);
        // Case folding can produce text that is no longer decomposed, so it is normalised again to
        // keep both sides of a comparison in one form.
        if (!literal || di) chunk = normalize(chunk, false, false);
    }
    for (std::size_t i = 0; i < chunk.size();) {
        char32_t cp = uni::next(chunk, i);
        if (di && u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK) continue;
        out.push_back(cp);
    }
}

bool simpleAscii(const std::u16string& s) {
    for (char16_t c : s)
        if (c >= 0x80) return false;
    return true;
}

// Walks units from to to, cutting them into chunks. Without the literal option a chunk is a base
// code point with the extenders after it; with it, each code point is its own chunk, so a match
// may then end between a letter and its mark.
Folded fold(const std::u16string& s, std::size_t from, std::size_t to, ZoStringCompareOptions opt) {
    Folded f;
    bool literal = opt & ZoLiteralSearch;
    bool plain = !(opt & (ZoCaseInsensitiveSearch | ZoDiacriticInsensitiveSearch));
    // Fast path: ASCII text has nothing to normalise.
    bool ascii = simpleAscii(s);
    std::size_t i = from;
    while (i < to) {
        std::size_t b = i;
        char32_t cp = uni::next(s, i);
        if (!literal && !ascii)
            while (i < to) {
                // Looks ahead with a separate index, so that i moves only when the next code point
                // belongs to this chunk.
                std::size_t j = i;
                char32_t n = uni::next(s, j);
                if (!isExtender(n)) break;
                i = j;
            }
        auto chunk = static_cast<std::uint32_t>(f.chunkStart.size());
        f.chunkStart.push_back(static_cast<std::uint32_t>(b));
        if ((literal && plain) || (ascii && plain)) {
            f.cps.push_back(cp);
            f.chunkOf.push_back(chunk);
        } else if (ascii && !(opt & ZoDiacriticInsensitiveSearch)) {
            // In ASCII, case folding is adding 32 to A to Z (65 becomes 97), so ICU is not needed
            // here. One code point stays one code point.
            f.cps.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
            f.chunkOf.push_back(chunk);
        } else {
            std::size_t before = f.cps.size();
            foldChunk(s, b, i, opt, f.cps);
            // Gives the chunk number to however many code points foldChunk appended: two for
            // U+00DF under case folding, none for a chunk of ignored marks.
            f.chunkOf.resize(f.cps.size(), chunk);
            (void)before;
        }
    }
    // The closing entry lets a search read the end of the last chunk as chunkStart[c + 1], like
    // that of the others.
    f.chunkStart.push_back(static_cast<std::uint32_t>(to));
    return f;
}

// Returns -1 for anything but a decimal digit. Digits of other scripts count too, so U+0665 gives
// 5 and compares equal in value to an ASCII 5.
int digitValue(char32_t c) {
    int v = u_charDigitValue(static_cast<UChar32>(c));
    return u_isdigit(static_cast<UChar32>(c)) ? v : -1;
}

// Walks both sequences together and decides at the first difference. With numeric set, a run of
// digits on both sides is compared by value: "file10" comes after "file9", and "007" equals "7".
ZoComparisonResult compareFolded(const std::vector<char32_t>& a, const std::vector<char32_t>& b, bool numeric) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (numeric && digitValue(a[i]) >= 0 && digitValue(b[j]) >= 0) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digitValue(a[ie]) >= 0) ++ie;
            while (je < b.size() && digitValue(b[je]) >= 0) ++je;
            // Skips leading zeros but leaves the last digit, so "00" and "0" both become a
            // one-digit run and compare equal.
            std::size_t is = i, js = j;
            while (is + 1 < ie && digitValue(a[is]) == 0) ++is;
            while (js + 1 < je && digitValue(b[js]) == 0) ++js;
            // With leading zeros gone, the longer run is the larger number. Nothing is converted
            // to an integer, so runs of any length compare without overflow.
            if (ie - is != je - js) return ie - is < je - js ? ZoOrderedAscending : ZoOrderedDescending;
            for (; is < ie; ++is, ++js) {
                int da = digitValue(a[is]), db = digitValue(b[js]);
                if (da != db) return da < db ? ZoOrderedAscending : ZoOrderedDescending;
            }
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) {
            // Code points above the BMP order after it, as UTF-16 units do
            // not; order by units for consistency with literal comparison.
            auto unitKey = [](char32_t c) -> std::uint32_t {
                // U+1F600 gets the key D83D, its high surrogate, and U+FF21 gets 1FF21, so the
                // first sorts before the second just as their units would.
                return c >= 0x10000 ? 0xD800 + ((c - 0x10000) >> 10) : (c >= 0xE000 ? c + 0x10000 : c);
            };
            return unitKey(a[i]) < unitKey(b[j]) ? ZoOrderedAscending : ZoOrderedDescending;
        }
        ++i;
        ++j;
    }
    // When one side runs out first, the shorter sorts first: "ab" comes before "abc".
    if (i < a.size()) return ZoOrderedDescending;
    if (j < b.size()) return ZoOrderedAscending;
    return ZoOrderedSame;
}

}  // namespace

ZoComparisonResult ZoString::compare(const ZoString* other, ZoStringCompareOptions mask) const {
    return compare(other, mask, {0, s_.size()});
}

// The range applies to this text alone; other is compared whole. A null other sorts before any
// text, though a bad range raises even then.
ZoComparisonResult ZoString::compare(const ZoString* other, ZoStringCompareOptions mask, ZoRange range) const {
    if (!rangeOk(range, s_.size())) rangeError("compare:options:range:", range, s_.size());
    if (!other) return ZoOrderedDescending;
    bool numeric = mask & ZoNumericSearch;
    // Comparing raw units is enough when no folding or number option is set and either the search
    // is literal or both texts are ASCII, where normalising changes nothing. Any other option bit,
    // even one that comparison does not use, takes the folding path.
    if ((mask & ~(ZoLiteralSearch | ZoNumericSearch)) == 0 && (mask & ZoLiteralSearch || simpleAscii(s_)) &&
        (mask & ZoLiteralSearch || simpleAscii(other->s_)) && !numeric) {
        int c = std::u16string_view(s_).substr(range.location, range.length).compare(other->s_);
        return c < 0 ? ZoOrderedAscending : c > 0 ? ZoOrderedDescending : ZoOrderedSame;
    }
    Folded a = fold(s_, range.location, range.end(), mask);
    Folded b = fold(other->s_, 0, other->s_.size(), mask);
    return compareFolded(a.cps, b.cps, numeric);
}

ZoComparisonResult ZoString::caseInsensitiveCompare(const ZoString* other) const {
    return compare(other, ZoCaseInsensitiveSearch);
}
// No locale is consulted: this is compare with no options, so it orders by folded code points and
// not by a language's alphabet.
ZoComparisonResult ZoString::localizedCompare(const ZoString* other) const { return compare(other, 0); }
ZoComparisonResult ZoString::localizedCaseInsensitiveCompare(const ZoString* other) const {
    return compare(other, ZoCaseInsensitiveSearch);
}

// The literal bit is cleared so that non-ASCII text is normalised whatever the caller passes, and
// the result is composed again at the end. Ignoring case and accents, "Été" becomes "ete".
Ref<ZoString> ZoString::stringByFoldingWithOptions(ZoStringCompareOptions options) const {
    Folded f = fold(s_, 0, s_.size(), options & ~ZoLiteralSearch);
    std::u16string out;
    for (char32_t cp : f.cps) uni::append(out, cp);
    return make<ZoString>(normalize(out, true, false));
}

ZoRange ZoString::rangeOfString(const ZoString* target, ZoStringCompareOptions mask) const {
    return rangeOfString(target, mask, {0, s_.size()});
}

ZoRange ZoString::rangeOfString(std::string_view target, ZoStringCompareOptions mask) const {
    // Invalid UTF-8 makes t null, which the overload below answers with ZoNotFound. t also keeps
    // the converted text alive during the call.
    auto t = stringWithUTF8String(target);
    return rangeOfString(t.get(), mask);
}

// Returns a range in units of the whole text, or {ZoNotFound, 0}; a null or empty target is never
// found. Backwards and anchored together test just the end of the range.
ZoRange ZoString::rangeOfString(const ZoString* target, ZoStringCompareOptions mask, ZoRange range) const {
    if (!rangeOk(range, s_.size())) rangeError("rangeOfString:options:range:", range, s_.size());
    if (!target || target->s_.empty()) return {ZoNotFound, 0};
    bool back = mask & ZoBackwardsSearch;
    bool anchored = mask & ZoAnchoredSearch;
    ZoStringCompareOptions fo = mask & (ZoCaseInsensitiveSearch | ZoLiteralSearch | ZoDiacriticInsensitiveSearch);
    // Decides whether units can be searched directly. Text that is not ASCII needs folding unless
    // the search is literal, since the same letter may be stored composed in one text and
    // decomposed in the other.
    bool plain = !(fo & (ZoCaseInsensitiveSearch | ZoDiacriticInsensitiveSearch)) &&
                 ((fo & ZoLiteralSearch) || (simpleAscii(s_) && simpleAscii(target->s_)));
    if (plain) {
        std::u16string_view hay = std::u16string_view(s_).substr(range.location, range.length);
        const std::u16string& n = target->s_;
        // Also protects the unsigned subtraction for pos below, which would wrap if the target
        // were longer than the range.
        if (n.size() > hay.size()) return {ZoNotFound, 0};
        std::size_t at;
        if (anchored) {
            std::size_t pos = back ? hay.size() - n.size() : 0;
            at = hay.compare(pos, n.size(), n) == 0 ? pos : std::u16string_view::npos;
        } else {
            at = back ? hay.rfind(n) : hay.find(n);
        }
        if (at == std::u16string_view::npos) return {ZoNotFound, 0};
        // at counts from the start of the searched range, so its location is added back.
        return {range.location + at, n.size()};
    }
    Folded h = fold(s_, range.location, range.end(), fo);
    Folded n = fold(target->s_, 0, target->s_.size(), fo);
    // A target made of marks alone folds to nothing when accents are ignored, and must not match
    // everywhere. The size test keeps the subtraction for last from wrapping.
    if (n.cps.empty() || n.cps.size() > h.cps.size()) return {ZoNotFound, 0};
    // Ignoring case, "s" is not found in "ß", whose folded s, s share one chunk, but "ss" is.
    // Likewise "e" is not found in "é" unless accents are ignored.
    auto matchAt = [&](std::size_t k) -> bool {
        // Matches begin and end on whole composed sequences of the original.
        if (k > 0 && h.chunkOf[k - 1] == h.chunkOf[k]) return false;
        std::size_t e = k + n.cps.size();
        if (e < h.cps.size() && h.chunkOf[e - 1] == h.chunkOf[e]) return false;
        return std::equal(n.cps.begin(), n.cps.end(), h.cps.begin() + static_cast<std::ptrdiff_t>(k));
    };
    auto result = [&](std::size_t k) -> ZoRange {
        std::uint32_t c0 = h.chunkOf[k];
        std::uint32_t c1 = h.chunkOf[k + n.cps.size() - 1];
        // Turns folded positions back into original units, so the length can differ from the
        // target's: "ss" found in "aßb" gives {1, 1}. Code that replaces a match must use this
        // length and not the target's.
        return {h.chunkStart[c0], h.chunkStart[c1 + 1] - h.chunkStart[c0]};
    };
    std::size_t last = h.cps.size() - n.cps.size();
    if (anchored) {
        std::size_t k = back ? last : 0;
        if (back && k + n.cps.size() != h.cps.size()) return {ZoNotFound, 0};
        return matchAt(k) ? result(k) : ZoRange{ZoNotFound, 0};
    }
    if (back) {
        // Starts one above last and steps down inside the test, because an unsigned k can't go
        // below zero to end the loop. The positions tried are last down to 0.
        for (std::size_t k = last + 1; k-- > 0;)
            if (matchAt(k)) return result(k);
    } else {
        for (std::size_t k = 0; k <= last; ++k)
            if (matchAt(k)) return result(k);
    }
    return {ZoNotFound, 0};
}

bool ZoString::containsString(const ZoString* other) const {
    return rangeOfString(other, 0).location != ZoNotFound;
}

ZoRange ZoString::rangeOfCharacterFromSet(const ZoCharacterSet* set, ZoStringCompareOptions mask) const {
    return rangeOfCharacterFromSet(set, mask, {0, s_.size()});
}

// Finds a single code point of the set and returns its range, which is two units long for a
// surrogate pair. Anchored means that just the first code point is tested, or the last one when
// searching backwards.
ZoRange ZoString::rangeOfCharacterFromSet(const ZoCharacterSet* set, ZoStringCompareOptions mask,
                                          ZoRange range) const {
    if (!rangeOk(range, s_.size())) rangeError("rangeOfCharacterFromSet:options:range:", range, s_.size());
    if (!set) return {ZoNotFound, 0};
    std::u16string_view v(s_);
    std::size_t b = range.location, e = range.end();
    bool ci = mask & ZoCaseInsensitiveSearch;
    // When case is ignored, the lower and upper case forms are tried as well, so a set holding
    // just "a" also finds "A".
    auto member = [&](char32_t cp) {
        if (set->longCharacterIsMember(cp)) return true;
        if (!ci) return false;
        return set->longCharacterIsMember(static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)))) ||
               set->longCharacterIsMember(static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
    };
    if (mask & ZoBackwardsSearch) {
        std::size_t i = e;
        while (i > b) {
            std::size_t start = i - 1;
            if (uni::isLow(v[start]) && start > b && uni::isHigh(v[start - 1])) --start;
            std::size_t j = start;
            char32_t cp = uni::next(v, j);
            if (member(cp)) return {start, j - start};
            if (mask & ZoAnchoredSearch) break;
            i = start;
        }
    } else {
        std::size_t i = b;
        while (i < e) {
            std::size_t start = i;
            char32_t cp = uni::next(v, i);
            if (member(cp)) return {start, i - start};
            if (mask & ZoAnchoredSearch) break;
        }
    }
    return {ZoNotFound, 0};
}

// The index may point anywhere inside the sequence, even at a low surrogate or a mark. For e,
// U+0301, U+0323 and index 2, b steps back to 0, the forward loop then runs to 3, and the result
// is {0, 3}.
ZoRange ZoString::rangeOfComposedCharacterSequenceAtIndex(ZoUInteger index) const {
    if (index >= s_.size()) rangeError("rangeOfComposedCharacterSequenceAtIndex:", {index, 0}, s_.size());
    std::size_t b = index;
    // Back to the base character.
    for (;;) {
        // Stepping back by one unit can land in the middle of a pair, so b is moved to its high
        // half before the code point is read.
        if (uni::isLow(s_[b]) && b > 0 && uni::isHigh(s_[b - 1])) --b;
        std::size_t j = b;
        char32_t cp = uni::next(s_, j);
        if (b == 0 || !isExtender(cp)) break;
        --b;
    }
    std::size_t i = b;
    uni::next(s_, i);
    while (i < s_.size()) {
        std::size_t j = i;
        if (!isExtender(uni::next(s_, j))) break;
        i = j;
    }
    return {b, i - b};
}

// Mutable ----------------------------------------------------------------------

Ref<ZoMutableString> ZoMutableString::string() { return make<ZoMutableString>(); }
Ref<ZoMutableString> ZoMutableString::stringWithString(const ZoString* other) {
    return make<ZoMutableString>(other ? other->u16() : std::u16string());
}
Ref<ZoMutableString> ZoMutableString::stringWithCapacity(ZoUInteger capacity) {
    auto m = make<ZoMutableString>();
    // The capacity is a hint, capped at 1048576 units so that a huge value does not claim memory
    // up front. The text can still grow past it.
    m->s_.reserve(std::min<ZoUInteger>(capacity, 1u << 20));
    return m;
}
Ref<ZoMutableString> ZoMutableString::stringWithUTF8String(std::string_view utf8) {
    std::u16string u;
    if (!uni::utf8ToUtf16(utf8, u)) return nullptr;
    return make<ZoMutableString>(std::move(u));
}

// A mutable text is copied into an immutable one even if nothing edits it afterwards, because the
// result must not follow later changes.
Ref<ZoObject> ZoMutableString::copy() const { return make<ZoString>(s_); }

void ZoMutableString::appendString(const ZoString* other) {
    if (!other) ZoException::raise(ZoInvalidArgumentException, "-[ZoMutableString appendString:]: nil argument");
    dropCaches();
    s_ += other->u16();
}

void ZoMutableString::appendString(std::string_view utf8) {
    dropCaches();
    s_ += fromUtf8Lossy(utf8);
}

void ZoMutableString::appendCharacters(const ZoUnichar* chars, ZoUInteger length) {
    dropCaches();
    s_.append(chars, length);
}

void ZoMutableString::insertString(const ZoString* other, ZoUInteger index) {
    // Both checks come before dropCaches and the edit, so a call that raises leaves the text and
    // its caches as they were. An index equal to the length appends.
    if (index > s_.size()) rangeError("insertString:atIndex:", {index, 0}, s_.size());
    if (!other) ZoException::raise(ZoInvalidArgumentException, "-[ZoMutableString insertString:atIndex:]: nil argument");
    dropCaches();
    s_.insert(index, other->u16());
}

void ZoMutableString::deleteCharactersInRange(ZoRange range) {
    if (!rangeOk(range, s_.size())) rangeError("deleteCharactersInRange:", range, s_.size());
    dropCaches();
    s_.erase(range.location, range.length);
}

void ZoMutableString::replaceCharactersInRange(ZoRange range, const ZoString* replacement) {
    if (!rangeOk(range, s_.size())) rangeError("replaceCharactersInRange:withString:", range, s_.size());
    dropCaches();
    s_.replace(range.location, range.length, replacement ? replacement->u16() : std::u16string());
}

// Returns the number of replacements. Matches do not overlap and are sought in the original text,
// so inserted text is not searched again: replacing "aa" by "b" in "aaa" finds {0, 2}, then
// nothing in the last unit, and leaves "ba" with a count of 1.
ZoUInteger ZoMutableString::replaceOccurrencesOfString(const ZoString* target, const ZoString* replacement,
                                                       ZoStringCompareOptions options, ZoRange range) {
    if (!target || !replacement)
        ZoException::raise(ZoInvalidArgumentException, "-[ZoMutableString replaceOccurrencesOfString:...]: nil argument");
    if (!rangeOk(range, s_.size())) rangeError("replaceOccurrencesOfString:withString:options:range:", range, s_.size());
    if (target->length() == 0) return 0;
    // Find every match first, then replace from the end so indexes hold.
    std::vector<ZoRange> found;
    // The backwards bit is removed so that the matches come in rising order, which the single
    // copying pass below relies on.
    ZoStringCompareOptions fwd = options & ~(ZoBackwardsSearch);
    ZoRange r = range;
    for (;;) {
        ZoRange m = rangeOfString(target, fwd, r);
        if (m.location == ZoNotFound) break;
        found.push_back(m);
        if (options & ZoAnchoredSearch) break;
        // Moves on by at least one unit, so that the loop ends even if a match were empty.
        ZoUInteger next = m.end() > m.location ? m.end() : m.location + 1;
        // Without this test range.end() - next could wrap below zero and give a huge length.
        if (next > range.end()) break;
        r = {next, range.end() - next};
    }
    if (found.empty()) return 0;
    if ((options & ZoBackwardsSearch) && (options & ZoAnchoredSearch)) {
        ZoRange m = rangeOfString(target, options, range);
        found.clear();
        if (m.location != ZoNotFound) found.push_back(m);
    }
    // One pass over the text: long texts with many matches stay linear.
    dropCaches();
    std::u16string out;
    out.reserve(s_.size());
    std::size_t at = 0;
    for (const ZoRange& m : found) {
        // at is the end of the previous match in the old text, so this copies the untouched
        // stretch between two matches.
        out.append(s_, at, m.location - at);
        out.append(replacement->u16());
        at = m.end();
    }
    out.append(s_, at, std::u16string::npos);
    // s_ keeps its old units until this swap, so a replacement that is this same object is read
    // unchanged for each match.
    s_.swap(out);
    return found.size();
}

ZoUInteger ZoMutableString::replaceOccurrencesOfString(std::u16string_view target, std::u16string_view replacement) {
    // A literal search over the whole text: found in place, no text objects
    // made for the two arguments and nothing touched when nothing matches.
    if (target.empty()) return 0;
    std::size_t at = s_.find(target);
    if (at == std::u16string::npos) return 0;
    dropCaches();
    std::u16string out;
    // Leaves room for about four growing replacements: turning "&" into "&amp;" adds 4 units each
    // time, so 16 are reserved. More matches just make the string grow again.
    out.reserve(s_.size() + (replacement.size() > target.size() ? replacement.size() - target.size() : 0) * 4);
    std::size_t from = 0;
    ZoUInteger n = 0;
    do {
        out.append(s_, from, at - from);
        out.append(replacement);
        // Searching goes on after the match in the old text, so a replacement that contains the
        // target, as "&amp;" contains "&", does not loop.
        from = at + target.size();
        ++n;
        at = s_.find(target, from);
    } while (at != std::u16string::npos);
    out.append(s_, from, std::u16string::npos);
    s_.swap(out);
    return n;
}

// A null argument empties the text instead of raising, unlike appendString.
void ZoMutableString::setString(const ZoString* other) {
    dropCaches();
    s_ = other ? other->u16() : std::u16string();
}

// Constants --------------------------------------------------------------------

ZoString* ZoConstantString::firstGet() const {
    Ref<ZoString> made = make<ZoString>(fromUtf8Lossy(text_));
    ZoString* expected = nullptr;
    // The strong form matters because there is no retry: a spurious failure would leave expected
    // null and return it. The winner leaks its reference so that obj_ stays valid, while a loser's
    // object is released as made goes out of scope. The memory order makes the finished object
    // visible to the thread that loses.
    if (obj_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.leak();
    return expected;
}

}  // namespace zo
