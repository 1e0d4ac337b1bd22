/*
 * Supplies the fixed mail domains and hosts and the one format for an account's identity, so that
 * both sides get the same text for the same account. The functions keep no state; they return
 * references to constants that live as long as the process.
 */
#include "synctool/MailAccountState.hpp"

namespace synctool {

namespace {
// Neutral values: the names of real services are not ours to hard-wire.
const zo::ZoConstantString kCurrentMailDomain{"brumet.example"};
const zo::ZoConstantString kOlderMailDomain{"purvel.example"};
// The leading dot makes the ending match whole host labels: "mail.yahoo.example" ends in it,
// "notyahoo.example" does not.
const zo::ZoConstantString kYahooSuffixes[2] = {zo::ZoConstantString{".yahoo.example"},
                                                zo::ZoConstantString{".ymail.example"}};
const zo::ZoConstantString kGmailPOPHost{"pop.gmail.example"};
const zo::ZoConstantString kGmailIMAPHost{"imap.gmail.example"};
const zo::ZoConstantString kGmailDomain{"gmail.example"};
}  // namespace

zo::Ref<zo::ZoString> MailAccountState::identityStringForType(const zo::ZoString* type, const zo::ZoString* username,
                                                              const zo::ZoString* hostname) {
    return zo::ZoString::stringWithFormat("%@:%@@%@", type, username, hostname);
}

const zo::ZoConstantString& MailAccountState::currentMailDomain() { return kCurrentMailDomain; }
const zo::ZoConstantString& MailAccountState::olderMailDomain() { return kOlderMailDomain; }
// Any value but 0 selects the second suffix, so the index stays within the array.
const zo::ZoConstantString& MailAccountState::yahooMailDomainSuffix(int which) { return kYahooSuffixes[which ? 1 : 0]; }
const zo::ZoConstantString& MailAccountState::gmailPOPHostName() { return kGmailPOPHost; }
const zo::ZoConstantString& MailAccountState::gmailIMAPHostName() { return kGmailIMAPHost; }
const zo::ZoConstantString& MailAccountState::gmailMailDomain() { return kGmailDomain; }

}  // namespace synctool
