/*
 * Keeps UTF-16 text beside a list of runs, where a run is a length with an attribute dictionary
 * and the lengths add up to the length of the text. Reads walk the runs, summing lengths until
 * they reach the one that covers an index. Most edits share one pattern: check the range, call
 * splitAt so that run borders fall on its ends, change whole runs together with the text, then
 * call coalesce to join equal neighbours. Dictionaries are shared between strings, so an edit
 * gives a run a new dictionary and leaves the old one as it was.
 */
#include "zo/ZoAttributedString.hpp"

#include "zo/ZoException.hpp"

namespace zo {

ZO_DEFINE_CLASS(ZoTextAttachment, ZoObject)
ZO_DEFINE_CLASS(ZoAttributedString, ZoObject)
ZO_DEFINE_CLASS(ZoMutableAttributedString, ZoAttributedString)

constinit const ZoConstantString ZoAttachmentAttributeName("ZoAttachmentAttributeName");

namespace {
// Unicode's object replacement character: a single UTF-16 unit that holds the attachment's place
// in the text.
constexpr char16_t kAttachmentCharacter = 0xFFFC;

// The copy detaches a run from a mutable dictionary that the caller may change later; an immutable
// one answers itself. Null becomes an empty dictionary, so code that walks the runs can call
// isEqual or objectForKey without a null check.
Ref<ZoDictionary> attributesOrNone(const ZoDictionary* attributes) {
    return attributes ? static_ref_cast<ZoDictionary>(attributes->copy()) : ZoDictionary::dictionary();
}
}  // namespace

Ref<ZoTextAttachment> ZoTextAttachment::attachmentWithContents(ZoData* contents, const ZoString* fileName) {
    auto a = make<ZoTextAttachment>();
    a->contents_ = contents;
    a->fileName_ = fileName ? ZoString::stringWithString(fileName) : nullptr;
    return a;
}

Ref<ZoString> ZoTextAttachment::description() const {
    return ZoString::stringWithFormat("<ZoTextAttachment %@, %llu bytes>", fileName_.get(),
                                      static_cast<unsigned long long>(contents_ ? contents_->length() : 0));
}

// ---- ZoAttributedString ----

Ref<ZoAttributedString> ZoAttributedString::attributedStringWithString(const ZoString* text) {
    return attributedStringWithString(text, nullptr);
}

Ref<ZoAttributedString> ZoAttributedString::attributedStringWithString(const ZoString* text,
                                                                       const ZoDictionary* attributes) {
    auto s = make<ZoAttributedString>();
    if (text) s->text_ = text->u16();
    // An empty text gets no run, so attributes given with it are dropped.
    if (!s->text_.empty()) s->runs_.push_back({s->text_.size(), attributesOrNone(attributes)});
    return s;
}

Ref<ZoAttributedString> ZoAttributedString::attributedStringWithAttributedString(const ZoAttributedString* other) {
    auto s = make<ZoAttributedString>();
    if (other) {
        s->text_ = other->text_;
        // Copies references, not dictionaries. Both strings can share them because edits replace a
        // run's dictionary instead of changing it.
        s->runs_ = other->runs_;
    }
    return s;
}

// The result has length 1. With a null attachment the character is still there, but its run has no
// attribute.
Ref<ZoAttributedString> ZoAttributedString::attributedStringWithAttachment(ZoTextAttachment* attachment) {
    auto s = make<ZoAttributedString>();
    s->text_.assign(1, kAttachmentCharacter);
    auto attrs = ZoMutableDictionary::dictionary();
    if (attachment) attrs->setObject(attachment, ZoAttachmentAttributeName.get());
    s->runs_.push_back({1, attrs});
    return s;
}

Ref<ZoString> ZoAttributedString::string() const { return ZoString::stringWithU16(text_); }

void ZoAttributedString::checkRange(ZoRange range, const char* what) const {
    // Subtracting instead of adding location and length keeps a huge length from wrapping round,
    // and the first test keeps the subtraction from going below zero. With 10 units, {4, 7} raises
    // because 7 > 6, while {10, 0} passes.
    if (range.location > text_.size() || range.length > text_.size() - range.location)
        ZoException::raise(ZoRangeException, "-[ZoAttributedString %s]: range {%llu, %llu} out of bounds; string length %llu",
                           what, static_cast<unsigned long long>(range.location),
                           static_cast<unsigned long long>(range.length),
                           static_cast<unsigned long long>(text_.size()));
}

// With runs of 3 and 4 units, index 5 is not below 3, so start becomes 3; 5 < 7 then picks the
// second run and gives the range {3, 4}. An index equal to the length raises.
Ref<ZoDictionary> ZoAttributedString::attributesAtIndex(ZoUInteger index, ZoRange* effectiveRange) const {
    if (index >= text_.size())
        ZoException::raise(ZoRangeException, "-[ZoAttributedString attributesAtIndex:effectiveRange:]: index %llu out of bounds; string length %llu",
                           static_cast<unsigned long long>(index), static_cast<unsigned long long>(text_.size()));
    ZoUInteger start = 0;
    for (const auto& r : runs_) {
        if (index < start + r.length) {
            if (effectiveRange) *effectiveRange = {start, r.length};
            return r.attributes;
        }
        start += r.length;
    }
    return ZoDictionary::dictionary();  // not reached: runs cover the text
}

// The index is checked and effectiveRange is written even when name is null. The pointer is
// borrowed, so an edit of a mutable string that replaces the run's dictionary can end its life.
ZoObject* ZoAttributedString::attributeAtIndex(const ZoString* name, ZoUInteger index, ZoRange* effectiveRange) const {
    Ref<ZoDictionary> attrs = attributesAtIndex(index, effectiveRange);
    // The runs keep the dictionary alive.
    return name ? attrs->objectForKey(name) : nullptr;
}

Ref<ZoAttributedString> ZoAttributedString::attributedSubstringFromRange(ZoRange range) const {
    checkRange(range, "attributedSubstringFromRange:");
    auto s = make<ZoAttributedString>();
    s->text_ = text_.substr(range.location, range.length);
    ZoUInteger start = 0;
    for (const auto& r : runs_) {
        // Cuts the run down to its overlap with the range. For runs of 3 and 4 units and the range
        // {2, 3}, the first gives 2 to 3, one unit, and the second 3 to 5, two units.
        ZoUInteger a = std::max(start, range.location), b = std::min(start + r.length, range.end());
        if (a < b) s->runs_.push_back({b - a, r.attributes});
        start += r.length;
    }
    return s;
}

// Runs are compared pair by pair, which relies on equal neighbours having been joined: the same
// text with one run cut in two would count as different.
bool ZoAttributedString::isEqualToAttributedString(const ZoAttributedString* other) const {
    if (!other) return false;
    if (other == this) return true;
    if (text_ != other->text_ || runs_.size() != other->runs_.size()) return false;
    for (std::size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i].length != other->runs_[i].length || !runs_[i].attributes->isEqual(other->runs_[i].attributes))
            return false;
    return true;
}

bool ZoAttributedString::isEqual(const ZoObject* other) const {
    auto* o = dynamic_cast<const ZoAttributedString*>(other);
    return o && isEqualToAttributedString(o);
}

// Uses the text alone. Equal strings have equal text and so equal hashes; strings that differ just
// in attributes share a hash and are told apart by isEqual.
ZoUInteger ZoAttributedString::hash() const { return string()->hash(); }

Ref<ZoObject> ZoAttributedString::copy() const {
    // The exact class is tested because an object of a subclass may be mutable and has to be
    // copied.
    if (isMemberOfClass(ZoAttributedString::staticClass())) return self();
    return attributedStringWithAttributedString(this);
}

Ref<ZoObject> ZoAttributedString::mutableCopy() const {
    return ZoMutableAttributedString::attributedStringWithAttributedString(this);
}

Ref<ZoString> ZoAttributedString::description() const {
    auto out = ZoMutableString::string();
    ZoUInteger start = 0;
    for (const auto& r : runs_) {
        out->appendString(ZoString::stringWithU16(text_.substr(start, r.length)));
        out->appendFormat("%@", r.attributes.get());
        start += r.length;
    }
    return out;
}

// Makes a run begin at the given place and answers its position in runs_. At an existing border
// nothing is split; at the end of the text the answer is runs_.size(), which still works as an
// insert or erase bound. Equal neighbours may be left behind, so callers finish with coalesce.
std::size_t ZoAttributedString::splitAt(ZoUInteger at) {
    ZoUInteger start = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (start == at) return i;
        if (at < start + runs_[i].length) {
            // The tail has to be measured before the head is shortened. For a run of 5 starting at
            // 0 and a split at 2, the tail is 0 + 5 - 2 = 3 and the head becomes 2.
            Run tail{start + runs_[i].length - at, runs_[i].attributes};
            runs_[i].length = at - start;
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
            return i + 1;
        }
        start += runs_[i].length;
    }
    return runs_.size();
}

// Restores the rule that neighbouring runs differ and none is empty. Dictionaries are compared by
// content, so separate but equal ones join: runs of 3 and 2 become one of 5.
void ZoAttributedString::coalesce() {
    std::vector<Run> out;
    for (auto& r : runs_) {
        if (r.length == 0) continue;
        if (!out.empty() && out.back().attributes->isEqual(r.attributes)) out.back().length += r.length;
        else out.push_back(r);
    }
    runs_ = std::move(out);
}

// ---- ZoMutableAttributedString ----

Ref<ZoMutableAttributedString> ZoMutableAttributedString::attributedString() { return make<ZoMutableAttributedString>(); }

Ref<ZoMutableAttributedString> ZoMutableAttributedString::attributedStringWithString(const ZoString* text,
                                                                                     const ZoDictionary* attributes) {
    auto s = make<ZoMutableAttributedString>();
    s->appendString(text, attributes);
    return s;
}

Ref<ZoMutableAttributedString> ZoMutableAttributedString::attributedStringWithAttributedString(
    const ZoAttributedString* other) {
    auto s = make<ZoMutableAttributedString>();
    s->setAttributedString(other);
    return s;
}

// Makes a new immutable string, since this one may still change.
Ref<ZoObject> ZoMutableAttributedString::copy() const { return ZoAttributedString::attributedStringWithAttributedString(this); }

void ZoMutableAttributedString::appendAttributedString(const ZoAttributedString* other) {
    insertAttributedString(other, text_.size());
}

// Null attributes mean none here; nothing is inherited from the text before.
void ZoMutableAttributedString::appendString(const ZoString* text, const ZoDictionary* attributes) {
    if (!text || text->length() == 0) return;
    text_ += text->u16();
    runs_.push_back({text->length(), attributesOrNone(attributes)});
    coalesce();
}

void ZoMutableAttributedString::insertAttributedString(const ZoAttributedString* other, ZoUInteger index) {
    checkRange({index, 0}, "insertAttributedString:atIndex:");
    if (!other || other->length() == 0) return;
    // A copy first: the other may be this very text.
    std::u16string text = other->text_;
    std::vector<Run> runs = other->runs_;
    // Must run before the insertion, because it measures the index against the present runs. A run
    // of 5 split at 2 becomes 2 and 3, and the new runs go between them.
    std::size_t at = splitAt(index);
    text_.insert(index, text);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at), runs.begin(), runs.end());
    coalesce();
}

void ZoMutableAttributedString::replaceCharactersInRange(ZoRange range, const ZoString* text) {
    checkRange(range, "replaceCharactersInRange:withString:");
    // The new text takes the attributes of the first replaced character, or of the last character
    // when the range starts at the end of the text. They are fetched before the deletion, which
    // may remove that run.
    Ref<ZoDictionary> attrs;
    if (range.location < text_.size()) attrs = attributesAtIndex(range.location);
    else if (range.location > 0) attrs = attributesAtIndex(range.location - 1);
    else attrs = ZoDictionary::dictionary();
    deleteCharactersInRange(range);
    if (!text || text->length() == 0) return;
    std::size_t at = splitAt(range.location);
    text_.insert(range.location, text->u16());
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at), Run{text->length(), attrs});
    coalesce();
}

void ZoMutableAttributedString::deleteCharactersInRange(ZoRange range) {
    checkRange(range, "deleteCharactersInRange:");
    if (range.length == 0) return;
    // The second split lies beyond the first, so a stays right. One run of 10 with the range {2,
    // 3} becomes 2 and 8, then 2, 3 and 5; a is 1, b is 2, and the run between them is erased.
    std::size_t a = splitAt(range.location), b = splitAt(range.end());
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(a), runs_.begin() + static_cast<std::ptrdiff_t>(b));
    text_.erase(range.location, range.length);
    coalesce();
}

void ZoMutableAttributedString::setAttributes(const ZoDictionary* attributes, ZoRange range) {
    checkRange(range, "setAttributes:range:");
    if (range.length == 0) return;
    std::size_t a = splitAt(range.location), b = splitAt(range.end());
    Ref<ZoDictionary> attrs = attributesOrNone(attributes);
    // The covered runs now share one dictionary, so coalesce joins them into one, and with an
    // equal neighbour too.
    for (std::size_t i = a; i < b; ++i) runs_[i].attributes = attrs;
    coalesce();
}

void ZoMutableAttributedString::addAttributes(const ZoDictionary* attributes, ZoRange range) {
    checkRange(range, "addAttributes:range:");
    if (range.length == 0 || !attributes || attributes->count() == 0) return;
    std::size_t a = splitAt(range.location), b = splitAt(range.end());
    for (std::size_t i = a; i < b; ++i) {
        // Merged run by run, because the runs may hold different attributes that must survive. A
        // value given here replaces one of the same name. The final copy stores an immutable
        // dictionary.
        auto merged = ZoMutableDictionary::dictionaryWithDictionary(runs_[i].attributes);
        merged->addEntriesFromDictionary(attributes);
        runs_[i].attributes = static_ref_cast<ZoDictionary>(merged->copy());
    }
    coalesce();
}

void ZoMutableAttributedString::addAttribute(const ZoString* name, ZoObject* value, ZoRange range) {
    if (!name || !value) ZoException::raise(ZoInvalidArgumentException, "-[ZoMutableAttributedString addAttribute:value:range:]: nil name or value");
    addAttributes(ZoDictionary::dictionaryWithObjectForKey(value, const_cast<ZoString*>(name)), range);
}

void ZoMutableAttributedString::removeAttribute(const ZoString* name, ZoRange range) {
    checkRange(range, "removeAttribute:range:");
    if (range.length == 0 || !name) return;
    std::size_t a = splitAt(range.location), b = splitAt(range.end());
    for (std::size_t i = a; i < b; ++i) {
        // A run without the name keeps its dictionary, which saves two copies.
        if (!runs_[i].attributes->objectForKey(name)) continue;
        auto less = ZoMutableDictionary::dictionaryWithDictionary(runs_[i].attributes);
        less->removeObjectForKey(name);
        runs_[i].attributes = static_ref_cast<ZoDictionary>(less->copy());
    }
    coalesce();
}

void ZoMutableAttributedString::setAttributedString(const ZoAttributedString* other) {
    if (other == this) return;
    text_ = other ? other->text_ : std::u16string();
    runs_ = other ? other->runs_ : std::vector<Run>();
}

}  // namespace zo
