#pragma once
// What the sync tool's mail-accounts handler and the device helper's mail
// collections must form alike: the identity text of an account and the
// maker's two mail domains.
#include "zo/ZoString.hpp"

namespace synctool {

class MailAccountState {
public:
    // "type:user@host".
    static zo::Ref<zo::ZoString> identityStringForType(const zo::ZoString* type, const zo::ZoString* username,
                                                       const zo::ZoString* hostname);
    // The maker's mail domains: the current one and the older one that
    // "TobriskAccount" records fall back to.
    static const zo::ZoConstantString& currentMailDomain();
    static const zo::ZoConstantString& olderMailDomain();
};

}  // namespace synctool
