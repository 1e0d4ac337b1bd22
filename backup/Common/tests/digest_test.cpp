// SHA-1 digests checked against Python's hashlib on the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "DNDigest.hpp"

using namespace dunmarch;
using namespace zo;

namespace {

// The process number keeps test programs running at the same time apart. Within one process the
// same tag gives the same path, so a file must be done with before its tag is used again. An unset
// or empty TMPDIR falls back to /tmp.
std::string tempPath(const char* tag) {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/dn_digest_" + std::to_string(getpid()) + "_" + tag;
}

// hashlib's digest of a file's bytes.
std::string pythonSha1OfFile(const std::string& path) {
    std::string cmd = "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha1(open(sys.argv[1],\"rb\").read()).hexdigest())' '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    // An empty result, here or when Python prints nothing, cannot equal a digest of 40 digits, so
    // a failed run shows as a mismatch.
    if (!p) return {};
    char buf[128] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string pythonSha1OfBytes(const std::vector<std::uint8_t>& bytes) {
    std::string path = tempPath("bytes");
    // The unnamed stream is closed at the end of the statement, so all bytes are written before
    // Python opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string r = pythonSha1OfFile(path);
    std::remove(path.c_str());
    return r;
}

std::string hex(const ZoData* d) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (ZoUInteger i = 0; i < d->length(); ++i) {
        s += h[d->bytes()[i] >> 4];
        s += h[d->bytes()[i] & 15];
    }
    return s;
}

// The same bytes on each run. The term i / 251 keeps blocks of 256 from repeating: byte 0 is 0,
// but byte 256 is 1, so swapped or repeated pieces change the digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return v;
}

}  // namespace

TEST(Digest, DataOfSizesAroundThePieceMatchHashlib) {
    // One below, at and one above 16384, then 40000 for two full pieces and a rest of 7232, and
    // 1048576 for exactly 64 pieces.
    for (std::size_t n : {0u, 1u, 16383u, 16384u, 16385u, 40000u, 1048576u}) {
        SCOPED_TRACE(n);
        auto bytes = pattern(n);
        auto d = DNDigest::sha1ForData(ZoData::dataWithBytes(bytes.data(), bytes.size()).get());
        ASSERT_EQ(d->length(), 20u);
        EXPECT_EQ(hex(d.get()), pythonSha1OfBytes(bytes));
    }
}

TEST(Digest, FedInUnevenPiecesEqualsOnePiece) {
    auto bytes = pattern(40000);
    auto one = DNDigest::sha1ForData(ZoData::dataWithBytes(bytes.data(), bytes.size()).get());
    auto g = DNDigest::sha1();
    std::size_t at = 0;
    // The steps add up to 36395 bytes, and the last update after the loop feeds the other 3605.
    // Small steps on both sides of the 16384 make pieces start off any block boundary.
    for (std::size_t step : {1u, 7u, 16384u, 3u, 20000u}) {
        std::size_t n = std::min(step, bytes.size() - at);
        g->updateWithBytes(bytes.data() + at, n);
        at += n;
    }
    g->updateWithBytes(bytes.data() + at, bytes.size() - at);
    EXPECT_EQ(hex(g->final().get()), hex(one.get()));
}

TEST(Digest, StringsAreTheirUtf8Bytes) {
    struct Row { const char* text; };
    // The characters take one, two, three and four bytes in UTF-8, besides the empty string.
    for (const char* t : {"", "a", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x98\x80 x"}) {
        SCOPED_TRACE(t);
        std::string s(t);
        auto d = DNDigest::sha1ForString(ZoStr(s).get());
        EXPECT_EQ(hex(d.get()), pythonSha1OfBytes(std::vector<std::uint8_t>(s.begin(), s.end())));
    }
    // A null string counts as no input and gives the SHA-1 of zero bytes.
    EXPECT_EQ(hex(DNDigest::sha1ForString(nullptr).get()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, IntegersAndDatesFeedLittleEndianBytes) {
    struct Row { std::int32_t v; std::vector<std::uint8_t> bytes; };
    for (const Row& r : std::vector<Row>{{1, {1, 0, 0, 0}}, {-2, {0xfe, 0xff, 0xff, 0xff}}, {0x01020304, {4, 3, 2, 1}}}) {
        auto g = DNDigest::sha1();
        g->updateWithInt32(r.v);
        EXPECT_EQ(hex(g->final().get()), pythonSha1OfBytes(r.bytes)) << r.v;
    }
    // Seconds since 2001, truncated toward zero, as 8 bytes.
    struct DateRow { double t; std::int64_t s; };
    // The row -1.9 tells truncation from rounding down: it must feed -1, not -2.
    for (const DateRow& r : std::vector<DateRow>{{0.0, 0}, {1.9, 1}, {-1.9, -1}, {788918400.25, 788918400}}) {
        auto g = DNDigest::sha1();
        g->updateWithDate(ZoDate::dateWithTimeIntervalSinceReferenceDate(r.t).get());
        std::vector<std::uint8_t> b(8);
        // The cast to unsigned makes the shift fill with zeros; -1 gives eight bytes of 0xff.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(r.s) >> (8 * i));
        EXPECT_EQ(hex(g->final().get()), pythonSha1OfBytes(b)) << r.t;
    }
}

TEST(Digest, FilesAndMissingFiles) {
    std::string path = tempPath("file");
    auto bytes = pattern(1048576);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Ref<ZoError> err;
    auto d = DNDigest::sha1ForFileAtPath(ZoStr(path).get(), &err);
    ASSERT_TRUE(d);
    EXPECT_EQ(hex(d.get()), pythonSha1OfFile(path));
    std::remove(path.c_str());
    // The file has just been removed, so the same path now has to give null and fill in the error.
    EXPECT_FALSE(DNDigest::sha1ForFileAtPath(ZoStr(path).get(), &err));
    EXPECT_TRUE(err);
}

TEST(Digest, OnlyTwentyByteFinishAndNoInputAfterIt) {
    DNDigestSHA1 g;
    // Room for 21 bytes, so that the refused call names a size the buffer really has. The refusal
    // must leave the digest unfinished, because the call with 20 then succeeds.
    std::uint8_t b[21];
    EXPECT_THROW(g.finalWithBytes(b, 21), std::invalid_argument);
    g.finalWithBytes(b, 20);
    EXPECT_THROW(g.updateWithBytes("x", 1), std::logic_error);
}
