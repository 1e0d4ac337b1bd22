#pragma once
// Host-name additions to ZoString: the conversion of one host name between
// its Unicode and its ASCII (IDN) form.

#include "zo/ZoString.hpp"

namespace synctool {

using zo::Ref;
using zo::ZoRange;
using zo::ZoString;

bool _webkit_hasCaseInsensitivePrefix(const ZoString* self, const ZoString* prefix);
Ref<ZoString> _webkit_stringByTrimmingWhitespace(const ZoString* self);

// The host name in the range converted to ASCII (encode) or to Unicode;
// none when it cannot be converted or would not change. Without makeString
// the answer is the receiver itself: any answer means it changes.
Ref<ZoString> _web_mapHostNameWithRange(const ZoString* self, ZoRange range, bool encode, bool makeString);
bool _web_hostNameNeedsEncodingWithRange(const ZoString* self, ZoRange range);
bool _web_hostNameNeedsDecodingWithRange(const ZoString* self, ZoRange range);
Ref<ZoString> _web_encodeHostNameWithRange(const ZoString* self, ZoRange range);
Ref<ZoString> _web_decodeHostNameWithRange(const ZoString* self, ZoRange range);

}  // namespace synctool
