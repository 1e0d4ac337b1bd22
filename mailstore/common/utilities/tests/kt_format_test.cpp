/*
 * Checks the formatter row by row against fixed texts: widths, integer sizes, wide strings,
 * pointers and rounding. Formats it must refuse have to give an empty optional. The last test
 * takes UTF-8 to wide text and back.
 */
#include <gtest/gtest.h>

#include "utilities/kt_format.hpp"

namespace {

TEST(KTFormat, Conversions) {
  const KTWChar w[] = {'h', 0xE9, 0xD83D, 0xDE00, 0};
  // A surrogate without its partner has no UTF-8 form, so U+FFFD (EF BF BD) is expected in its
  // place.
  const KTWChar lone[] = {'a', 0xD800, 'b', 0};
  struct Row {
    std::optional<std::string> got;
    std::string want;
  } rows[] = {
      {KTFormat("%d|%5u|%-3x|%lu|%lld|%zu", -3, 7u, 10u, 12ul, -9ll, size_t(4)), "-3|    7|a  |12|-9|4"},
      {KTFormat("%s and %S", "n", w), "n and h\xC3\xA9\xF0\x9F\x98\x80"},
      {KTFormat("%-20s.", "Fn"), "Fn                  ."},
      {KTFormat("%S", lone), "a\xEF\xBF\xBD" "b"},
      {KTFormat("0x%lx = %lu", 0x6BAul, 0x6BAul), "0x6ba = 1722"},
      {KTFormat("100%%"), "100%"},
      {KTFormat("0x%p", reinterpret_cast<void*>(0xABC)), "0x0000000000000ABC"},
      {KTFormat("%c%.2f", 'z', 1.005), "z1.00"},
  };
  for (auto& r : rows) {
    ASSERT_TRUE(r.got.has_value());
    EXPECT_EQ(*r.got, r.want);
  }
}

TEST(KTFormat, RefusesWhatItCannotFormat) {
  int n = 0;
  EXPECT_FALSE(KTFormat("%n", &n).has_value());
  EXPECT_FALSE(KTFormat("%k").has_value());
  EXPECT_FALSE(KTFormat("trailing %").has_value());
}

TEST(KTFormat, Utf8RoundTrip) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(KTUtf8FromWide(KTWideFromUtf8(s)), s);
  // A byte that is not valid UTF-8 must give one unit and not vanish.
  EXPECT_EQ(KTWideFromUtf8("\xFF").size(), 1u);
}

}  // namespace
