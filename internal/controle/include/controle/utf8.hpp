#pragma once
// UTF-8 reading shared by the text cutting here and by the agent client's
// error texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace controle::utf8 {

inline constexpr char32_t Substituto = 0xFFFD;

// Reads the character at s[i] and moves i past it. An invalid sequence
// (stray continuation byte, overlong form, surrogate, past U+10FFFF, cut
// short) yields Substituto and moves i by one byte only.
char32_t proximo(std::string_view s, size_t& i);

void acrescentar(std::string& destino, char32_t c);

// s with every invalid sequence replaced by U+FFFD.
std::string valido(std::string_view s);

// The longest prefix of s of at most n bytes that does not end inside a
// character.
std::string_view cortar(std::string_view s, size_t n);

}  // namespace controle::utf8
