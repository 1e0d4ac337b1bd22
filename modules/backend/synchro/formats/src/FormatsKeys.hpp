#pragma once
// Parameter names and record keys used on every line, made once.

#include <cstring>

#include "zo/ZoString.hpp"

namespace formats {

inline constinit const zo::ZoConstantString kParamTYPE{"TYPE"};
inline constinit const zo::ZoConstantString kParamENCODING{"ENCODING"};
inline constinit const zo::ZoConstantString kParamCHARSET{"CHARSET"};
inline constinit const zo::ZoConstantString kRawProperties{"RawProperties"};
inline constinit const zo::ZoConstantString kRawName{"Name"};
inline constinit const zo::ZoConstantString kRawValue{"Value"};
inline constinit const zo::ZoConstantString kRawParameters{"Parameters"};

// The names and types the vCard writer puts on its lines, each made once;
// another word is made as a new text.
inline constinit const zo::ZoConstantString kLineWords[] = {
    zo::ZoConstantString{"TEL"},   zo::ZoConstantString{"ADR"},   zo::ZoConstantString{"LABEL"},
    zo::ZoConstantString{"EMAIL"}, zo::ZoConstantString{"ALIAS"}, zo::ZoConstantString{"URL"},
    zo::ZoConstantString{"BDAY"},  zo::ZoConstantString{"PHOTO"}, zo::ZoConstantString{"N"},
    zo::ZoConstantString{"ORG"},   zo::ZoConstantString{"TITLE"}, zo::ZoConstantString{"NOTE"},
    zo::ZoConstantString{"X-NICKNAME"}, zo::ZoConstantString{"HOME"}, zo::ZoConstantString{"WORK"},
    zo::ZoConstantString{"FAX"},   zo::ZoConstantString{"CELL"},  zo::ZoConstantString{"PAGER"},
    zo::ZoConstantString{"PREF"},  zo::ZoConstantString{"JPEG"},  zo::ZoConstantString{"BASE64"},
    zo::ZoConstantString{"b"},
};
inline zo::Ref<zo::ZoString> lineWord(const char* word) {
    for (const auto& w : kLineWords)
        if (w.utf8()[0] == word[0] && std::strcmp(w.utf8(), word) == 0) return w.get();
    return zo::ZoStr(word);
}

}  // namespace formats
