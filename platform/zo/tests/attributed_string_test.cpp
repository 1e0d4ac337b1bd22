// Texts with attributes per range, and attachments.
#include <gtest/gtest.h>

#include "zo/ZoAttributedString.hpp"
#include "zo/ZoException.hpp"

using namespace zo;

namespace {
Ref<ZoDictionary> attrs(const char* key, const char* value) {
    return ZoDictionary::dictionaryWithObjectForKey(ZoStr(value).get(), ZoStr(key).get());
}
// The range around i over which the attributes stay the same; the attributes themselves are
// dropped.
ZoRange runAt(const ZoAttributedString* s, ZoUInteger i) {
    ZoRange r;
    s->attributesAtIndex(i, &r);
    return r;
}
}  // namespace

TEST(AttributedString, RunsSplitMergeAndFollowEdits) {
    auto s = ZoMutableAttributedString::attributedStringWithString(ZoStr("hello world"));
    // Ranges are a start and a length: {0, 5} covers "hello", and the rest is the run {5, 6}.
    s->addAttribute(ZoStr("bold"), ZoStr("yes"), {0, 5});
    EXPECT_EQ(runAt(s, 2), (ZoRange{0, 5}));
    EXPECT_EQ(runAt(s, 7), (ZoRange{5, 6}));
    // Same attributes again join into one run.
    s->addAttribute(ZoStr("bold"), ZoStr("yes"), {5, 6});
    EXPECT_EQ(runAt(s, 0), (ZoRange{0, 11}));
    // Cuts the single run into three: 0 to 2, 3 to 4 without bold, and 5 to 10.
    s->removeAttribute(ZoStr("bold"), {3, 2});
    EXPECT_EQ(runAt(s, 3), (ZoRange{3, 2}));
    EXPECT_EQ(s->attributesAtIndex(3)->count(), 0u);
    // Replacement takes the attributes of the first replaced character.
    s->replaceCharactersInRange({0, 5}, ZoStr("HI"));
    EXPECT_TRUE(s->string()->isEqualToString("HI world"));
    // "HI" is bold because index 0 was, although indexes 3 and 4 of the replaced text were not.
    EXPECT_TRUE(s->attributeAtIndex(ZoStr("bold"), 0));
    s->appendString(ZoStr("!"), attrs("color", "red"));
    // "HI world" has 8 units, so the added mark is at index 8.
    EXPECT_TRUE(cast<ZoString>(s->attributeAtIndex(ZoStr("color"), 8))->isEqualToString("red"));
    auto sub = s->attributedSubstringFromRange({7, 2});
    EXPECT_TRUE(sub->string()->isEqualToString("d!"));
    // The d is bold and the mark is red, so the run ends after one unit; its start counts from the
    // substring, not from 7.
    EXPECT_EQ(runAt(sub, 0), (ZoRange{0, 1}));
    s->deleteCharactersInRange({0, 3});
    EXPECT_TRUE(s->string()->isEqualToString("world!"));
    // Six units remain, so index 6 is already one past the end, and {5, 2} would reach 7.
    EXPECT_THROW(s->attributesAtIndex(6), ZoRaised);
    EXPECT_THROW(s->deleteCharactersInRange({5, 2}), ZoRaised);
    // Appending itself doubles the text and the runs.
    s->appendAttributedString(s);
    EXPECT_TRUE(s->string()->isEqualToString("world!world!"));
    // The last unit of the doubled text, 6 + 5, still has the colour of the original mark.
    EXPECT_TRUE(s->attributeAtIndex(ZoStr("color"), 11));
}

TEST(AttributedString, EqualityCopiesAndAttachments) {
    auto plain = ZoAttributedString::attributedStringWithString(ZoStr("a"));
    auto other = ZoAttributedString::attributedStringWithString(ZoStr("a"), attrs("k", "v"));
    EXPECT_FALSE(plain->isEqual(other));
    // No attributes and an empty dictionary count as the same.
    EXPECT_TRUE(plain->isEqual(ZoAttributedString::attributedStringWithString(ZoStr("a"), ZoDictionary::dictionary())));
    auto m = static_ref_cast<ZoMutableAttributedString>(other->mutableCopy());
    m->appendString(ZoStr("b"));
    // The copy has its own text: appending to m leaves the original at one unit.
    EXPECT_EQ(other->length(), 1u);
    EXPECT_EQ(m->length(), 2u);
    EXPECT_EQ(ZoAttributedString::attributedStringWithString(nullptr)->length(), 0u);

    auto data = ZoData::dataWithBytes("img", 3);
    auto att = ZoTextAttachment::attachmentWithContents(data, ZoStr("a.png"));
    auto s = ZoAttributedString::attributedStringWithAttachment(att);
    ASSERT_EQ(s->length(), 1u);
    // An attachment is one object replacement character that carries the attachment as an
    // attribute.
    EXPECT_EQ(s->string()->characterAtIndex(0), u'\uFFFC');
    // Compares addresses, so the attribute must be the attachment itself and not a copy.
    EXPECT_EQ(s->attributeAtIndex(ZoAttachmentAttributeName, 0), att.get());
    EXPECT_TRUE(ZoAttachmentAttributeName->isEqualToString("ZoAttachmentAttributeName"));
}
