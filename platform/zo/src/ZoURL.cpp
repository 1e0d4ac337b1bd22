/*
 * Checks, splits and resolves URL text and serves its components. URLWithString turns away text
 * that legal() refuses, resolves the rest against the base if there is one, and stores the given
 * text, the base and the absolute text. Component getters keep no parsed form: they run split()
 * afresh on a local copy of the stored text and cut their part out of that same copy. Derived URLs
 * are made by editing the absolute text and passing it through URLWithString again, so they carry
 * no base. Equality and archiving work from the given text and the base, not from the absolute
 * text.
 */
#include "zo/ZoURL.hpp"

#include <cstring>

#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoURL, ZoObject)

namespace {

// Ranges into an ASCII URL text; npos = absent.
constexpr std::size_t kNone = std::string::npos;
struct Span {
    std::size_t at = kNone, len = 0;
    bool present() const { return at != kNone; }
};
// The spans overlap: authority holds userinfo, host and port, userinfo holds user and password,
// and specifier runs from after the scheme's colon to the end. path and params do not overlap, so
// code that wants the whole path must join them with ';' again, as resolve() does.
struct Split {
    Span scheme, authority, userinfo, user, password, host, port, path, params, query, fragment, specifier;
};

// The cast is needed because isxdigit is undefined for negative values, which a plain char may
// hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// An empty string passes. Since no byte outside ASCII gets through, byte offsets equal character
// positions, which rangeOfComponent relies on.
bool legal(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::strchr("\"<>\\^`{|}", c)) return false;
        // A '%' needs two hex digits after it: "%41" passes, while a final "%4" fails the length
        // test before the digits are read.
        if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
    }
    // At most one fragment marker.
    std::size_t hash = s.find('#');
    return hash == std::string::npos || s.find('#', hash + 1) == std::string::npos;
}

Split split(const std::string& s) {
    Split p;
    std::size_t i = 0;
    // scheme
    std::size_t colon = s.find(':');
    if (colon != kNone && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
        bool ok = true;
        for (std::size_t k = 0; k < colon; ++k) {
            char c = s[k];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) ok = false;
        }
        // A colon counts as the scheme's end only before the first '/', '?' or '#', so "a/b:c" is
        // a relative path and has no scheme.
        std::size_t firstDelim = s.find_first_of("/?#");
        if (ok && (firstDelim == kNone || colon < firstDelim)) {
            p.scheme = {0, colon};
            i = colon + 1;
        }
    }
    p.specifier = {i, s.size() - i};
    std::size_t fragAt = s.find('#', i);
    // end is the exclusive limit for the parts still to be cut. It moves from the text's end to
    // the '#', then to the '?'.
    std::size_t end = fragAt == kNone ? s.size() : fragAt;
    if (fragAt != kNone) p.fragment = {fragAt + 1, s.size() - fragAt - 1};
    std::size_t queryAt = s.find('?', i);
    // A '?' behind the '#' belongs to the fragment, so it must not start a query.
    if (queryAt != kNone && queryAt < end) {
        p.query = {queryAt + 1, end - queryAt - 1};
        end = queryAt;
    }
    if (s.compare(i, 2, "//") == 0) {
        std::size_t a = i + 2;
        std::size_t ae = s.find('/', a);
        // The slash found may lie in the query or fragment, as in "//h?x=/y"; the authority then
        // stops at end.
        if (ae == kNone || ae > end) ae = end;
        p.authority = {a, ae - a};
        // The last '@' ends the user info and the first ':' in it splits user from password, so a
        // password may hold further colons. The search runs backwards and may land before the
        // authority, hence the test against a below.
        std::size_t at = s.rfind('@', ae == 0 ? 0 : ae - 1);
        std::size_t hostStart = a;
        if (at != kNone && at >= a && at < ae) {
            p.userinfo = {a, at - a};
            std::size_t pc = s.find(':', a);
            if (pc != kNone && pc < at) {
                p.user = {a, pc - a};
                p.password = {pc + 1, at - pc - 1};
            } else {
                p.user = {a, at - a};
            }
            hostStart = at + 1;
        }
        std::size_t hostEnd = ae;
        // A bracketed host has colons of its own, so the port is looked for only right after the
        // ']'. "[::1]:80" gives host "::1", without brackets, and port "80". With no closing
        // bracket the rest of the authority is the host.
        if (hostStart < ae && s[hostStart] == '[') {
            std::size_t rb = s.find(']', hostStart);
            if (rb != kNone && rb < ae) {
                p.host = {hostStart + 1, rb - hostStart - 1};
                if (rb + 1 < ae && s[rb + 1] == ':') p.port = {rb + 2, ae - rb - 2};
            } else {
                p.host = {hostStart, ae - hostStart};
            }
        } else {
            std::size_t pc = s.rfind(':', ae == 0 ? 0 : ae - 1);
            if (pc != kNone && pc >= hostStart && pc < ae) {
                hostEnd = pc;
                p.port = {pc + 1, ae - pc - 1};
            }
            p.host = {hostStart, hostEnd - hostStart};
        }
        i = ae;
    }
    // The path span is always present, though it may have no length; the methods that edit a path
    // use its offset without a test.
    p.path = {i, end - i};
    std::size_t semi = s.find(';', i);
    if (semi != kNone && semi < end) {
        // Parameters follow the last path segment.
        std::size_t lastSlash = s.rfind('/', end == 0 ? 0 : end - 1);
        // A slash after the first ';' keeps the semicolon in the path, so "/a;x/b" has no params.
        // A slash found before i belongs to the authority part and does not count.
        if (lastSlash == kNone || lastSlash < semi || lastSlash < i) {
            p.params = {semi + 1, end - semi - 1};
            p.path = {i, semi - i};
        }
    }
    return p;
}

std::string sub(const std::string& s, Span sp) { return sp.present() ? s.substr(sp.at, sp.len) : std::string(); }

// Moves segments from input to out and drops the last one from out at each "..". "/a/b/../c" first
// moves "/a" and "/b"; then "/../c" becomes "/c" and out shrinks to "/a", which gives "/a/c". A
// ".." with nothing left to drop is ignored. Each pass shortens input, so the loop ends.
std::string removeDots(const std::string& in) {
    std::string input = in, out;
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) input.erase(0, 3);
        else if (input.rfind("./", 0) == 0) input.erase(0, 2);
        else if (input.rfind("/./", 0) == 0) input.replace(0, 3, "/");
        else if (input == "/.") input = "/";
        else if (input.rfind("/../", 0) == 0 || input == "/..") {
            input = input == "/.." ? "/" : input.substr(3);
            auto k = out.rfind('/');
            out.erase(k == std::string::npos ? 0 : k);
        } else if (input == "." || input == "..") input.clear();
        else {
            std::size_t start = input[0] == '/' ? 1 : 0;
            std::size_t k = input.find('/', start);
            if (k == std::string::npos) k = input.size();
            out += input.substr(0, k);
            input.erase(0, k);
        }
    }
    return out;
}

// RFC 3986, 5.2.2.
std::string resolve(const std::string& base, const std::string& ref) {
    Split r = split(ref), b = split(base);
    std::string scheme, auth, path, query;
    bool hasAuth = false, hasQuery = false;
    // split() takes the params off the path, but merging and dot removal need the path whole.
    auto pathOf = [](const std::string& s, const Split& p) {
        std::string x = sub(s, p.path);
        if (p.params.present()) x += ";" + sub(s, p.params);
        return x;
    };
    if (r.scheme.present()) {
        scheme = sub(ref, r.scheme);
        hasAuth = r.authority.present();
        auth = sub(ref, r.authority);
        path = removeDots(pathOf(ref, r));
        hasQuery = r.query.present();
        query = sub(ref, r.query);
    } else {
        scheme = sub(base, b.scheme);
        if (r.authority.present()) {
            hasAuth = true;
            auth = sub(ref, r.authority);
            path = removeDots(pathOf(ref, r));
            hasQuery = r.query.present();
            query = sub(ref, r.query);
        } else {
            hasAuth = b.authority.present();
            auth = sub(base, b.authority);
            std::string rp = pathOf(ref, r);
            // An empty path refers to the base document itself: its path is kept as it is, and its
            // query too unless the reference brings one.
            if (rp.empty()) {
                path = pathOf(base, b);
                hasQuery = r.query.present() || b.query.present();
                query = r.query.present() ? sub(ref, r.query) : sub(base, b.query);
            } else {
                if (rp[0] == '/') {
                    path = removeDots(rp);
                } else {
                    std::string bp = pathOf(base, b);
                    std::string merged;
                    if (hasAuth && bp.empty()) merged = "/" + rp;
                    else {
                        auto k = bp.rfind('/');
                        merged = (k == std::string::npos ? std::string() : bp.substr(0, k + 1)) + rp;
                    }
                    path = removeDots(merged);
                }
                hasQuery = r.query.present();
                query = sub(ref, r.query);
            }
        }
    }
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuth) out += "//" + auth;
    out += path;
    if (hasQuery) out += "?" + query;
    // The fragment comes from the reference alone; one in the base is not inherited.
    if (r.fragment.present()) out += "#" + sub(ref, r.fragment);
    return out;
}

// An incomplete or non-hex escape is copied as it stands. The result is raw bytes and need not be
// valid UTF-8, which path() allows for.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Keeps the absent/empty distinction for callers: null when the component is not there, "" when
// its marker is there with nothing behind it.
Ref<ZoString> textOrNull(const std::string& s, Span sp) {
    if (!sp.present()) return nullptr;
    return ZoString::stringWithUTF8String(sub(s, sp));
}

}  // namespace

Ref<ZoURL> ZoURL::URLWithString(const ZoString* text) { return URLWithString(text, nullptr); }

// Gives null for null text or text that legal() refuses. Resolution happens once, here; the
// getters rely on absolute_ being set. The base is kept even when the text has a scheme of its own
// and owes nothing to it.
Ref<ZoURL> ZoURL::URLWithString(const ZoString* text, const ZoURL* base) {
    if (!text) return nullptr;
    std::string s = text->utf8();
    if (!legal(s)) return nullptr;
    auto u = make<ZoURL>();
    u->text_ = ZoString::stringWithString(text);
    if (base) {
        u->base_ = const_cast<ZoURL*>(base);
        u->absolute_ = ZoStr(resolve(base->absoluteString()->utf8(), s));
    } else {
        u->absolute_ = u->text_;
    }
    return u;
}

// Tries the bytes as UTF-8 and then as Latin-1. Either reading must still pass the checks in
// URLWithString, and null comes back when both fail.
Ref<ZoURL> ZoURL::URLWithDataRepresentation(const ZoData* data, const ZoURL* base) {
    if (!data) return nullptr;
    auto s = ZoString::stringWithData(data, ZoUTF8StringEncoding);
    Ref<ZoURL> u = s ? URLWithString(s, base) : nullptr;
    if (!u) {
        s = ZoString::stringWithData(data, ZoISOLatin1StringEncoding);
        u = s ? URLWithString(s, base) : nullptr;
    }
    return u;
}

Ref<ZoURL> ZoURL::fileURLWithPath(const ZoString* path) {
    if (!path) return nullptr;
    static ZoConstantString keep("/!$&'()*+,;=:@");
    auto escaped = path->stringByAddingPercentEscapes(ZoUTF8StringEncoding, keep, nullptr);
    if (!escaped) return nullptr;
    std::string p = escaped->utf8();
    if (p.empty() || p[0] != '/') p = "/" + p;
    return URLWithString(ZoStr("file://" + p));
}

Ref<ZoString> ZoURL::absoluteString() const { return absolute_; }
Ref<ZoURL> ZoURL::absoluteURL() const { return base_ ? URLWithString(absolute_) : self<ZoURL>(); }
Ref<ZoData> ZoURL::dataRepresentation() const { return text_->dataUsingEncoding(ZoUTF8StringEncoding); }

Ref<ZoString> ZoURL::scheme() const {
    std::string s = absolute_->utf8();
    return textOrNull(s, split(s).scheme);
}
// Works from the text as given, unlike the other component getters. A relative text with a base
// has no scheme to strip, so it is returned whole.
Ref<ZoString> ZoURL::resourceSpecifier() const {
    std::string s = text_->utf8();
    Split p = split(s);
    if (!p.scheme.present() && base_) return text_;
    return textOrNull(s, p.specifier);
}
Ref<ZoString> ZoURL::user() const {
    std::string s = absolute_->utf8();
    return textOrNull(s, split(s).user);
}
Ref<ZoString> ZoURL::password() const {
    std::string s = absolute_->utf8();
    return textOrNull(s, split(s).password);
}
Ref<ZoString> ZoURL::host() const {
    std::string s = absolute_->utf8();
    Split p = split(s);
    if (!p.authority.present()) return nullptr;
    return textOrNull(s, p.host);
}
Ref<ZoNumber> ZoURL::port() const {
    std::string s = absolute_->utf8();
    Split p = split(s);
    // The limit of nine digits keeps stoi from overflowing: 999999999 still fits a 32-bit int.
    // "h:" has a port span of no length and gives null. Values above 65535 are not turned away.
    if (!p.port.present() || p.port.len == 0 || p.port.len > 9) return nullptr;
    std::string t = sub(s, p.port);
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c))) return nullptr;
    return ZoNumber::numberWithInt(std::stoi(t));
}
// Unlike the other text getters, this one decodes escapes, so "%2F" and a real slash look the same
// in the result. Use rangeOfComponent to reach the escaped text. Params are not part of it.
Ref<ZoString> ZoURL::path() const {
    std::string s = absolute_->utf8();
    Split p = split(s);
    std::string raw = unescape(sub(s, p.path));
    auto t = ZoString::stringWithUTF8String(raw);
    // Decoded escapes may form bytes that are not UTF-8, such as a lone "%E9". Latin-1 gives each
    // byte a character.
    if (!t) t = ZoString::stringWithBytes(raw.data(), raw.size(), ZoISOLatin1StringEncoding);
    // Like the platform: no trailing slash except for the root.
    if (t && t->length() > 1 && t->hasSuffix(std::string_view("/"))) t = t->substringToIndex(t->length() - 1);
    return t;
}
Ref<ZoString> ZoURL::query() const {
    std::string s = absolute_->utf8();
    return textOrNull(s, split(s).query);
}
Ref<ZoString> ZoURL::fragment() const {
    std::string s = absolute_->utf8();
    return textOrNull(s, split(s).fragment);
}
Ref<ZoString> ZoURL::parameterString() const {
    std::string s = absolute_->utf8();
    return textOrNull(s, split(s).params);
}
bool ZoURL::isFileURL() const {
    auto sc = scheme();
    return sc && sc->compare(ZoStr("file"), ZoCaseInsensitiveSearch) == ZoOrderedSame;
}

// The ranges index absoluteString, not the text as given. An absent component gives ZoNotFound
// with length 0, an empty one its position with length 0.
ZoRange ZoURL::rangeOfComponent(ZoURLComponent component) const {
    std::string s = absolute_->utf8();
    Split p = split(s);
    Span sp;
    switch (component) {
        case ZoURLComponent::Scheme: sp = p.scheme; break;
        case ZoURLComponent::NetLocation: sp = p.authority; break;
        case ZoURLComponent::Path: sp = p.path; break;
        case ZoURLComponent::ResourceSpecifier:
            // With an authority: what follows the path, after its separator.
            if (p.authority.present()) {
                std::size_t pathEnd = p.path.at + p.path.len;
                if (pathEnd < s.size()) sp = {pathEnd + 1, s.size() - pathEnd - 1};
            } else {
                sp = p.specifier;
            }
            break;
        case ZoURLComponent::User: sp = p.user; break;
        case ZoURLComponent::Password: sp = p.password; break;
        case ZoURLComponent::UserInfo: sp = p.userinfo; break;
        case ZoURLComponent::Host: sp = p.authority.present() ? p.host : Span{}; break;
        case ZoURLComponent::Port: sp = p.port; break;
        case ZoURLComponent::ParameterString: sp = p.params; break;
        case ZoURLComponent::Query: sp = p.query; break;
        case ZoURLComponent::Fragment: sp = p.fragment; break;
    }
    if (!sp.present()) return {ZoNotFound, 0};
    return {sp.at, sp.len};
}

Ref<ZoURL> ZoURL::URLByAppendingPathComponent(const ZoString* component) const {
    if (!component) return self<ZoURL>();
    static ZoConstantString keep("!$&'()*+,;=:@");
    auto escaped = component->stringByAddingPercentEscapes(ZoUTF8StringEncoding, keep, nullptr);
    std::string s = absolute_->utf8();
    Split p = split(s);
    std::size_t pathEnd = p.path.at + p.path.len;
    std::string path = sub(s, p.path);
    std::string add = (path.empty() || path.back() != '/' ? "/" : "") + escaped->utf8();
    s.insert(pathEnd, add);
    return URLWithString(ZoStr(s));
}

// Drops trailing slashes, then cuts after the last slash left: "/a/b/" becomes "/a/", and "/"
// stays "/". Only the path span is replaced, so params, query and fragment remain.
Ref<ZoURL> ZoURL::URLByDeletingLastPathComponent() const {
    std::string s = absolute_->utf8();
    Split p = split(s);
    std::string path = sub(s, p.path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto k = path.rfind('/');
    std::string np = k == std::string::npos ? std::string() : path.substr(0, k + 1);
    s.replace(p.path.at, p.path.len, np);
    return URLWithString(ZoStr(s));
}

ZoComparisonResult ZoURL::compare(const ZoURL* other) const {
    if (!other) return ZoOrderedDescending;
    return absolute_->compare(other->absolute_);
}

Ref<ZoString> ZoURL::description() const {
    if (base_) return ZoString::stringWithFormat("%@ -- %@", text_.get(), base_.get());
    return text_;
}

// absolute_ is not written, since decoding works it out again. Without keys the objects are told
// apart by position alone, so the base is written even when null and initWithCoder must read in
// the same order.
void ZoURL::encodeWithCoder(ZoCoder* coder) const {
    if (coder->allowsKeyedCoding()) {
        coder->encodeObject(text_, "ZO.relative");
        if (base_) coder->encodeObject(base_, "ZO.base");
    } else {
        coder->encodeObject(text_);
        coder->encodeObject(base_);
    }
}

Ref<ZoObject> ZoURL::initWithCoder(ZoCoder* coder) {
    Ref<ZoObject> text, base;
    if (coder->allowsKeyedCoding()) {
        text = coder->decodeObjectForKey("ZO.relative");
        base = coder->decodeObjectForKey("ZO.base");
    } else {
        text = coder->decodeObject();
        base = coder->decodeObject();
    }
    auto* relative = cast<ZoString>(text.get());
    auto* baseURL = cast<ZoURL>(base.get());
    // A base that is there but is not a ZoURL fails the decoding instead of being dropped, as
    // dropping it would change what the relative text means. The result is a new object from
    // URLWithString, not this one.
    Ref<ZoURL> url = relative && (!base || baseURL) ? URLWithString(relative, baseURL) : nullptr;
    if (!url) ZoException::raise(ZoInvalidUnarchiveOperationException, "the archive holds no URL");
    return url;
}

bool ZoURL::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const ZoURL*>(other);
    if (!o) return false;
    if (!o->text_->isEqual(text_)) return false;
    // Reached with a base missing on at least one side: equal only if both lack one.
    if (!base_ || !o->base_) return !base_ && !o->base_;
    return base_->isEqual(o->base_);
}

// Leaves the base out. Equal URLs have equal text, so they still hash alike; the same text on
// different bases merely collides.
ZoUInteger ZoURL::hash() const { return text_->hash(); }

}  // namespace zo
