#pragma once
// The sync error domain's factory. Made and registered by the base layer's
// registry (fifth of the well-known factories); the sync engine adds the
// texts of its other codes, and what they are built with, through
// `setTextsForCode`.

#include <functional>

#include "base/QLOErrorFactory.hpp"

namespace base {

extern const zo::ZoConstantString QLOSyncErrorDomain;        // "QLOSyncErrorDomain"
extern const zo::ZoConstantString QLODataClassErrorInfoKey;  // "QLODataClassErrorInfoKey"

// What an error of one code is built with: its texts (any may be null), a
// description in place of the kind's one, and the code it is built with
// (0: the code asked for).
struct QLOSyncErrorTexts {
    zo::Ref<zo::ZoString> technical, shortFailure, failure, recovery;
    zo::Ref<zo::ZoString> description;
    zo::ZoInteger code = 0;
};

class QLOSyncErrorFactory : public QLOErrorFactory {
    ZO_DECLARE_CLASS(QLOSyncErrorFactory)
public:
    QLOSyncErrorFactory();
    static QLOSyncErrorFactory* defaultFactory();
    zo::Ref<zo::ZoError> qloErrorWithDomain(const zo::ZoString* domain, zo::ZoInteger code,
                                            zo::ZoObject* additionalInfo, zo::ZoError* originalError,
                                            const zo::ZoDictionary* extraUserInfo) override;

    // Kinds of the data-class dependent wordings.
    enum class Kind { Contacts, Calendars, Both };
    static Kind kindOfExtraUserInfo(const zo::ZoDictionary* extraUserInfo);

    // Texts of a code, chosen when an error is made (the engine fills the
    // codes the base layer does not know).
    using TextsForCode = std::function<QLOSyncErrorTexts(zo::ZoInteger code, Kind kind, zo::ZoError* originalError)>;
    static void setTextsForCode(TextsForCode texts);
};

}  // namespace base
