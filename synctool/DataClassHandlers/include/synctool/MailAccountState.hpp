#pragma once
// What the sync tool's mail-accounts handler and the device helper's mail
// collections must form alike: the identity text of an account and the mail
// domain settings (one table for both).
#include "zo/ZoArray.hpp"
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
    // The host-name endings of Yahoo mail, and Gmail's hosts and domain: the
    // mail-accounts handler reshapes such accounts for the device.
    static const zo::ZoConstantString& yahooMailDomainSuffix(int which);  // 0 or 1
    static const zo::ZoConstantString& gmailPOPHostName();
    static const zo::ZoConstantString& gmailIMAPHostName();
    static const zo::ZoConstantString& gmailMailDomain();
};

}  // namespace synctool
