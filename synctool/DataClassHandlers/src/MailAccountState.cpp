#include "synctool/MailAccountState.hpp"

namespace synctool {

namespace {
const zo::ZoConstantString kCurrentMailDomain{"brumet.com"};
const zo::ZoConstantString kOlderMailDomain{"purvel.com"};
}  // namespace

zo::Ref<zo::ZoString> MailAccountState::identityStringForType(const zo::ZoString* type, const zo::ZoString* username,
                                                              const zo::ZoString* hostname) {
    return zo::ZoString::stringWithFormat("%@:%@@%@", type, username, hostname);
}

const zo::ZoConstantString& MailAccountState::currentMailDomain() { return kCurrentMailDomain; }
const zo::ZoConstantString& MailAccountState::olderMailDomain() { return kOlderMailDomain; }

}  // namespace synctool
