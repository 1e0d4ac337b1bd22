#pragma once
// URLs (RFC 3986): made from a text of legal URL characters (escape others
// first), optionally relative to a base URL.

#include "zo/ZoCoder.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoString.hpp"

namespace zo {

class ZoData;

// Components, numbered as the base library numbers them.
enum class ZoURLComponent : int {
    Scheme = 1,
    NetLocation = 2,
    Path = 3,
    ResourceSpecifier = 4,
    User = 5,
    Password = 6,
    UserInfo = 7,
    Host = 8,
    Port = 9,
    ParameterString = 10,
    Query = 11,
    Fragment = 12,
};

class ZoURL : public ZoObject, public ZoCoding {
    ZO_DECLARE_CLASS(ZoURL)
public:
    ZoURL() = default;
    // Null for a text that is not a URL (illegal characters, bad escapes).
    static Ref<ZoURL> URLWithString(const ZoString* text);
    static Ref<ZoURL> URLWithString(const ZoString* text, const ZoURL* base);
    static Ref<ZoURL> URLWithString(std::string_view text) { return URLWithString(ZoStr(text).get()); }
    // The bytes read as UTF-8, else as ISO Latin-1.
    static Ref<ZoURL> URLWithDataRepresentation(const ZoData* data, const ZoURL* base);
    static Ref<ZoURL> fileURLWithPath(const ZoString* path);

    ZoString* relativeString() const { return text_; }
    ZoURL* baseURL() const { return base_; }
    Ref<ZoString> absoluteString() const;
    Ref<ZoURL> absoluteURL() const;
    Ref<ZoData> dataRepresentation() const;  // the text's bytes, as given

    Ref<ZoString> scheme() const;
    Ref<ZoString> resourceSpecifier() const;
    Ref<ZoString> user() const;      // percent escapes kept
    Ref<ZoString> password() const;
    Ref<ZoString> host() const;      // without IPv6 brackets
    Ref<ZoNumber> port() const;      // null when there is none
    Ref<ZoString> path() const;      // percent escapes removed
    Ref<ZoString> query() const;
    Ref<ZoString> fragment() const;
    Ref<ZoString> parameterString() const;
    bool isFileURL() const;
    // Byte range of a component in the absolute text's UTF-8 form;
    // {ZoNotFound, 0} when absent. The resource specifier of a URL with an
    // authority is what follows the path (parameters, query, fragment),
    // after its separator; without one, everything after the scheme's colon.
    ZoRange rangeOfComponent(ZoURLComponent component) const;

    Ref<ZoURL> URLByAppendingPathComponent(const ZoString* component) const;
    Ref<ZoURL> URLByDeletingLastPathComponent() const;

    ZoComparisonResult compare(const ZoURL* other) const;
    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override { return self(); }

    // Keyed: "ZO.relative" (the text) and, when there is one, "ZO.base". In
    // sequence: the text, then the base (or none). A text that is no URL
    // does not read back.
    void encodeWithCoder(ZoCoder* coder) const override;
    Ref<ZoObject> initWithCoder(ZoCoder* coder) override;

    struct Parts;

private:
    Ref<ZoString> text_;
    Ref<ZoURL> base_;
    Ref<ZoString> absolute_;  // the resolved text
};

}  // namespace zo
