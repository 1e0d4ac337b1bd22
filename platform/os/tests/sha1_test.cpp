// SHA-1 against the published test vectors, whole and in pieces, on Linux
// (OpenSSL) and under Wine (CryptoAPI).
#include "os/sha1.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// The buffer holds two digits and the closing zero. "%02x" keeps a leading zero, so 0x0a reads
// "0a" and not "a".
std::string hex(const os::Sha1::Resumo& r) {
  std::string s;
  char b[3];
  for (auto c : r) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

struct Vetor {
  // A std::string because input may contain zero bytes: the last entry starts with one and must
  // give its length, 3.
  std::string entrada;
  const char* resumo;
} const kVetores[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {std::string("\0\xff\x80", 3), "e4bc8a01806054986edd720593bc12f760eca5b9"},
};

TEST(Sha1, PublishedVectorsWholeAndInPieces) {
  for (const Vetor& v : kVetores) {
    SCOPED_TRACE(v.entrada.substr(0, 20));
    os::Sha1 inteiro;
    inteiro.atualizar(v.entrada.data(), v.entrada.size());
    EXPECT_EQ(hex(inteiro.terminar()), v.resumo);

    // In uneven pieces, an empty one among them.
    os::Sha1 partes;
    // Piece sizes grow as 1, 4, 13, 40, 121, so the cuts fall at changing places in SHA-1's
    // 64-byte blocks. The 56-byte input goes in as 1, 4, 13 and the remaining 38.
    std::size_t at = 0, passo = 1;
    partes.atualizar(v.entrada.data(), 0);
    while (at < v.entrada.size()) {
      std::size_t n = std::min(passo, v.entrada.size() - at);
      partes.atualizar(v.entrada.data() + at, n);
      at += n;
      passo = passo * 3 + 1;
    }
    EXPECT_EQ(hex(partes.terminar()), v.resumo);
  }
}

TEST(Sha1, NothingIsTakenAfterTheEnd) {
  os::Sha1 s;
  s.atualizar("abc", 3);
  // The digest is dropped here; what counts is the finished state the call leaves behind.
  s.terminar();
  EXPECT_THROW(s.atualizar("d", 1), std::logic_error);
  EXPECT_THROW(s.terminar(), std::logic_error);
}

}  // namespace
