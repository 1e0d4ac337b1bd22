#pragma once
// Texts with attributes per range: each stretch of the text carries a
// dictionary of attributes (name -> value). A text attachment sits in the
// text as one U+FFFC character whose ZoAttachmentAttributeName attribute
// holds the attachment.

#include <vector>

#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace zo {

extern const ZoConstantString ZoAttachmentAttributeName;  // "ZoAttachmentAttributeName"

// Something shown inside a text: its contents (an image's bytes...) and a
// file name.
class ZoTextAttachment : public ZoObject {
    ZO_DECLARE_CLASS(ZoTextAttachment)
public:
    ZoTextAttachment() = default;
    static Ref<ZoTextAttachment> attachmentWithContents(ZoData* contents, const ZoString* fileName = nullptr);
    ZoData* contents() const { return contents_; }
    ZoString* fileName() const { return fileName_; }
    Ref<ZoString> description() const override;

private:
    Ref<ZoData> contents_;
    Ref<ZoString> fileName_;
};

class ZoAttributedString : public ZoObject {
    ZO_DECLARE_CLASS(ZoAttributedString)
public:
    ZoAttributedString() = default;
    // Null text: an empty one. Null attributes: none.
    static Ref<ZoAttributedString> attributedStringWithString(const ZoString* text);
    static Ref<ZoAttributedString> attributedStringWithString(const ZoString* text, const ZoDictionary* attributes);
    static Ref<ZoAttributedString> attributedStringWithAttributedString(const ZoAttributedString* other);
    static Ref<ZoAttributedString> attributedStringWithAttachment(ZoTextAttachment* attachment);

    // The plain text (a copy of the characters).
    Ref<ZoString> string() const;
    ZoUInteger length() const { return text_.size(); }
    // The attributes at an index (an empty dictionary for none) and the
    // whole stretch that carries the same ones; raises ZoRangeException
    // at or past the end.
    Ref<ZoDictionary> attributesAtIndex(ZoUInteger index, ZoRange* effectiveRange = nullptr) const;
    ZoObject* attributeAtIndex(const ZoString* name, ZoUInteger index, ZoRange* effectiveRange = nullptr) const;
    Ref<ZoAttributedString> attributedSubstringFromRange(ZoRange range) const;
    bool isEqualToAttributedString(const ZoAttributedString* other) const;

    Ref<ZoString> description() const override;
    bool isEqual(const ZoObject* other) const override;
    ZoUInteger hash() const override;
    Ref<ZoObject> copy() const override;
    Ref<ZoObject> mutableCopy() const override;

protected:
    friend class ZoMutableAttributedString;
    struct Run {
        ZoUInteger length;
        Ref<ZoDictionary> attributes;  // never null
    };
    std::u16string text_;
    std::vector<Run> runs_;  // lengths add up to the text's; no empty run
    void checkRange(ZoRange range, const char* what) const;
    // Index of the run that starts at `at`, splitting one when needed.
    std::size_t splitAt(ZoUInteger at);
    void coalesce();
};

class ZoMutableAttributedString : public ZoAttributedString {
    ZO_DECLARE_CLASS(ZoMutableAttributedString)
public:
    ZoMutableAttributedString() = default;
    static Ref<ZoMutableAttributedString> attributedString();
    static Ref<ZoMutableAttributedString> attributedStringWithString(const ZoString* text,
                                                                    const ZoDictionary* attributes = nullptr);
    static Ref<ZoMutableAttributedString> attributedStringWithAttributedString(const ZoAttributedString* other);

    Ref<ZoObject> copy() const override;

    void appendAttributedString(const ZoAttributedString* other);
    // Plain text with those attributes (none for null).
    void appendString(const ZoString* text, const ZoDictionary* attributes = nullptr);
    void insertAttributedString(const ZoAttributedString* other, ZoUInteger index);
    // The new characters take the attributes of the first replaced one (or
    // of the one before when nothing is replaced).
    void replaceCharactersInRange(ZoRange range, const ZoString* text);
    void deleteCharactersInRange(ZoRange range);
    // Replaces the attributes of the range (null: none).
    void setAttributes(const ZoDictionary* attributes, ZoRange range);
    // Adds to (and overrides in) the attributes of the range.
    void addAttributes(const ZoDictionary* attributes, ZoRange range);
    void addAttribute(const ZoString* name, ZoObject* value, ZoRange range);
    void removeAttribute(const ZoString* name, ZoRange range);
    void setAttributedString(const ZoAttributedString* other);
};

}  // namespace zo
