// The mail-accounts handler: both key tables with their conversions, the
// account kinds reshaped or refused, the filter by identity, deletions.
#include <gtest/gtest.h>

#include "synctool/MailAccountState.hpp"
#include "synctool/MailAccountsDataClassHandler.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoProcessInfo.hpp"

using namespace synctool;
using zo::cast;
using zo::ZoMutableDictionary;
using zo::ZoStr;

namespace {

// Makes a new handler for each test, so filter criteria set in one test cannot affect another.
Ref<MailAccountsDataClassHandler> handler() {
    auto h = zo::make<MailAccountsDataClassHandler>();
    h->initWithDataClassName(ZoStr("com.ostrel.MailAccounts"), nullptr);
    return h;
}

// Builds a record that carries the entity name as well as the given values, so dump prints an
// "entity" entry unless the handler removes it.
Ref<ZoMutableDictionary> account(std::initializer_list<std::pair<const char*, Ref<ZoObject>>> values) {
    auto r = ZoMutableDictionary::dictionary();
    r->setObject(MailAccountEntityName.get(), tressel::HarloRecordEntityNameKey.get());
    // Null values are skipped, leaving the key absent.
    for (auto& [k, v] : values)
        if (v) r->setObject(v, ZoStr(k));
    return r;
}

// "key=value" lines, sorted; numbers and texts told apart.
std::string dump(const ZoDictionary* d) {
    // Null is how the handler refuses a record, and this text lets a table row expect that like
    // any other result.
    if (!d) return "<refused>";
    std::vector<std::string> lines;
    d->forEach([&](ZoObject* k, ZoObject* v) {
        std::string key = k->description()->utf8();
        // Puts a short fixed word in place of the framework's key, so the expected strings do not
        // depend on its text.
        if (key == tressel::HarloRecordEntityNameKey.utf8()) key = "entity";
        // The mark shows whether a conversion took place: the number 7 prints as #7 and the text
        // "7" as 7. Booleans held as numbers print as #0 or #1.
        std::string val = cast<ZoNumber>(v) ? "#" + v->description()->utf8() : v->description()->utf8();
        lines.push_back(key + "=" + val);
    });
    // Makes the result independent of the dictionary's order. Sorting goes by character code, so
    // capitals come before small letters and uniqueId lands after Username.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += (out.empty() ? "" : " ") + l;
    return out;
}

// S makes a text and N a number. The choice matters in every row, since dump prints them
// differently and the handler converts by type.
Ref<ZoString> S(const char* s) { return ZoStr(s); }
Ref<ZoNumber> N(long long n) { return ZoNumber::numberWithLongLong(n); }

}  // namespace

TEST(MailAccountsHandler, EntitiesAndAnswers) {
    auto h = handler();
    EXPECT_EQ(h->entityNamesToSync()->count(), 1u);
    EXPECT_TRUE(h->entityNamesOfRecordsToMutate()->containsObject(ZoStr("com.ostrel.mail.Account")));
    EXPECT_EQ(h->getVersion()->intValue(), 102);
    EXPECT_TRUE(h->refreshIfSlowSync());
    // Device deletions are never applied; framework deletions get a fresh identifier.
    EXPECT_FALSE(h->noteTargetDeletedRecordWithIdentifier(ZoStr("m1")));
    auto a = h->noteDeletedRecordFromTressel(ZoStr("m1"));
    auto b = h->noteDeletedRecordFromTressel(ZoStr("m1"));
    // Both must exist before they are compared below.
    ASSERT_TRUE(a && b);
    // The same identifier went in twice and two different ones came out, so the result is not
    // derived from the input.
    EXPECT_FALSE(a->isEqualToString(b));
    // The new identifier must also parse as a UUID.
    EXPECT_TRUE(zo::ZoUUID::UUIDWithString(a));
}

TEST(MailAccountsHandler, DeviceAccountsToTheFramework) {
    // Each row feeds one device record to the handler. The expected texts are filled in after the
    // table, where each can be read beside the others.
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        const char* expected;
    } rows[] = {
        {"booleans from text, numbers from text, unknown keys and uniqueId dropped",
         account({{"AccountType", S("IMAPAccount")}, {"SSLEnabled", S("NO")}, {"Autofetch", S("YES")},
                  {"NumberOfDaysToKeepJunk", S("7")}, {"BigMessageWarningSize", S("-250")},
                  {"uniqueId", S("u1")}, {"Password", S("secret")}, {"Hostname", S("mail.example.org")}}),
         ""},
        {"numeric that is no whole number passes as it is",
         account({{"NumberOfDaysToKeepTrash", S("7 days")}, {"NumberOfDaysToKeepSentMessages", N(3)},
                  {"StoreJunkOnServer", N(1)}}),
         ""},
        {"the one-way pair", account({{"PreventDismemberment", S("YES")}, {"PortNumber", S("993")}}), ""},
    };
    // Traced by key: SSLEnabled "NO" becomes isSSLEnabled #0, Autofetch "YES" becomes
    // shouldAutofetch #1, and the texts "7" and "-250" become #7 and #-250, so a minus sign is
    // accepted. Password has no counterpart in the result, and uniqueId is left out as well.
    rows[0].expected =
        "accountType=IMAPAccount bigMessageWarningSize=#-250 entity=com.ostrel.mail.Account "
        "hostname=mail.example.org isSSLEnabled=#0 numberOfDaysToKeepJunk=#7 shouldAutofetch=#1";
    // "7 days" stays text because it is not wholly a number, so it is neither cut to 7 nor
    // dropped. Values that arrive as numbers, 3 and 1, stay numbers.
    rows[1].expected =
        "entity=com.ostrel.mail.Account numberOfDaysToKeepSentMessages=#3 numberOfDaysToKeepTrash=7 days "
        "shouldStoreJunkOnServer=#1";
    // Both keys are renamed but their values are left alone: "YES" stays text here, unlike the
    // booleans of the first row, and so does the port "993".
    rows[2].expected = "entity=com.ostrel.mail.Account portNumber=993 shouldPreventPartialDownloads=YES";
    auto h = handler();
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        // One handler serves all the rows, so a conversion must not leave anything behind for the
        // next record.
        EXPECT_EQ(dump(h->mutateRecordFromTargetForTressel(r.record, ZoStr("d1"))), r.expected);
    }
}

TEST(MailAccountsHandler, FrameworkAccountsToTheDevice) {
    // Built from the handler's own domain value, so the Gmail row follows it if it changes: user
    // "ann" must come out as "ann@" plus that domain.
    const std::string gmailUser = std::string("ann@") + MailAccountState::gmailMailDomain().utf8();
    // The plain rows show the conversions to the device: 1 becomes YES, 0 becomes NO, a text that
    // is no boolean such as "maybe" becomes NO, and the number 7 becomes the text 7. The port
    // stays a number, hence #993. The scheme PLAIN comes out as empty text while APOP passes. An
    // IMAP account without a user is refused, but SMTP needs neither user nor host.
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        // The provider rows turn on the host name. A Yahoo host at the very end of the name
        // changes the type to YahooAccount, drops host and port, and fills missing names from the
        // user, as in "Yahoo! yu"; names already given are kept. A Gmail host gives GmailAccount
        // with SSLEnabled=YES even where the record said 0, and the domain is added just to a user
        // that has none. The type is std::string because one expected text is put together at run
        // time.
        std::string expected;
    } rows[] = {
        {"IMAP: booleans and numbers as text, no password, no one-way key",
         account({{"accountType", S("IMAPAccount")}, {"hostname", S("mail.example.org")}, {"username", S("joe")},
                  {"isSSLEnabled", N(1)}, {"numberOfDaysToKeepJunk", N(7)}, {"shouldAutofetch", N(0)},
                  {"shouldUseAuthentication", S("maybe")}, {"shouldPreventPartialDownloads", N(1)},
                  {"password", S("secret")}, {"authenticationScheme", S("PLAIN")}, {"portNumber", N(993)}}),
         "AccountType=IMAPAccount AuthenticationScheme= Autofetch=NO Hostname=mail.example.org "
         "NumberOfDaysToKeepJunk=7 PortNumber=#993 SSLEnabled=YES ShouldUseAuthentication=NO Username=joe "
         "uniqueId=m1"},
        {"POP", account({{"accountType", S("POPAccount")}, {"hostname", S("pop.example.org")}, {"username", S("kim")},
                         {"authenticationScheme", S("APOP")}}),
         "AccountType=POPAccount AuthenticationScheme=APOP Hostname=pop.example.org Username=kim uniqueId=m1"},
        {"SMTP without user or host", account({{"accountType", S("SMTPAccount")}, {"accountName", S("Out")}}),
         "AccountName=Out AccountType=SMTPAccount uniqueId=m1"},
        {"no user", account({{"accountType", S("IMAPAccount")}, {"hostname", S("mail.example.org")}}), "<refused>"},
        {"Exchange", account({{"accountType", S("EWSAccount")}, {"hostname", S("x.example")}, {"username", S("x")}}),
         "<refused>"},
        {"HTTP mail",
         account({{"accountType", S("HTTPMailAccount")}, {"hostname", S("x.example")}, {"username", S("x")}}),
         "<refused>"},
        {"Tobrisk without a host: the older domain stands in, the record is not changed",
         account({{"accountType", S("TobriskAccount")}, {"username", S("bob")}}),
         "AccountType=TobriskAccount Username=bob uniqueId=m1"},
        {"Yahoo",
         account({{"accountType", S("POPAccount")}, {"hostname", S("pop.mail.yahoo.example")}, {"username", S("yu")},
                  {"portNumber", N(110)}}),
         "AccountName=Yahoo! yu AccountType=YahooAccount FullUserName=yu Username=yu uniqueId=m1"},
        {"Yahoo with names",
         account({{"accountType", S("IMAPAccount")}, {"hostname", S("imap.ymail.example")}, {"username", S("yu")},
                  {"fullUserName", S("Yu Li")}, {"accountName", S("Mine")}}),
         "AccountName=Mine AccountType=YahooAccount FullUserName=Yu Li Username=yu uniqueId=m1"},
        {"a Yahoo suffix not at the end",
         account({{"accountType", S("POPAccount")}, {"hostname", S("pop.yahoo.example.org")}, {"username", S("yu")}}),
         "AccountType=POPAccount Hostname=pop.yahoo.example.org Username=yu uniqueId=m1"},
        {"Gmail",
         account({{"accountType", S("IMAPAccount")}, {"hostname", MailAccountState::gmailIMAPHostName().get()},
                  {"username", S("ann")}, {"portNumber", N(993)}, {"addresses", ZoArray::arrayWithObject(S("a@b"))},
                  {"smtpIdentifier", S("s")}, {"bigMessageWarningSize", N(5)}, {"isSSLEnabled", N(0)},
                  {"authenticationScheme", S("PLAIN")}}),
         "AccountType=GmailAccount SSLEnabled=YES Username=" + gmailUser + " uniqueId=m1"},
        {"Gmail POP with a full address",
         account({{"accountType", S("POPAccount")}, {"hostname", MailAccountState::gmailPOPHostName().get()},
                  {"username", S("zed@other.example")}}),
         "AccountType=GmailAccount SSLEnabled=YES Username=zed@other.example uniqueId=m1"},
    };
    auto h = handler();
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        bool sendNow = false;
        // The identifier goes in with a prefix, "com.ostrel.tressel:m1", and the device record
        // gets uniqueId=m1, so the part up to the colon must be removed.
        EXPECT_EQ(dump(h->mutateRecordFromTresselForTarget(r.record, nullptr, ZoStr("com.ostrel.tressel:m1"), &sendNow)),
                  r.expected);
        // Checked for refused rows too: a refusal must not ask for sending at once either.
        EXPECT_FALSE(sendNow);
    }
}

TEST(MailAccountsHandler, TheFilterByIdentity) {
    auto h = handler();
    // Kept in a variable because it is judged twice, before any criteria are set and again as the
    // first row.
    auto imap = account({{"accountType", S("IMAPAccount")}, {"hostname", S("mail.example.org")}, {"username", S("joe")}});
    EXPECT_TRUE(h->shouldApplyRecord(imap, ZoStr("m1")));  // no filter yet
    // This text is exactly the identity of the record above, so it would match if a bare string
    // were accepted as criteria.
    h->setFilteringCriteria(ZoStr("IMAP:joe@mail.example.org"));
    EXPECT_FALSE(h->mailAccountIdentityStrings());  // not an array: ignored
    // An identity has the form TYPE:user@host. The second one is made for the type Purvel with the
    // older domain, yet the row that must match it is a TobriskAccount without a host, so the
    // handler has to map both the type and the missing host before comparing.
    auto chosen = ZoArray::arrayWithObjects(
        {S("IMAP:joe@mail.example.org").get(),
         MailAccountState::identityStringForType(S("Purvel"), S("bob"), MailAccountState::olderMailDomain().get()).get()});
    // The earlier bad criteria must not stop this array from taking effect on the same handler.
    h->setFilteringCriteria(chosen);
    struct Row {
        const char* what;
        Ref<ZoMutableDictionary> record;
        bool passes;
    } rows[] = {
        {"chosen IMAP", imap, true},
        {"a type already without its ending",
         account({{"accountType", S("IMAP")}, {"hostname", S("mail.example.org")}, {"username", S("joe")}}), true},
        {"another user", account({{"accountType", S("IMAPAccount")}, {"hostname", S("mail.example.org")},
                                  {"username", S("ann")}}),
         false},
        {"POP of the same user and host",
         account({{"accountType", S("POPAccount")}, {"hostname", S("mail.example.org")}, {"username", S("joe")}}),
         false},
        {"SMTP always", account({{"accountType", S("SMTPAccount")}}), true},
        {"Tobrisk under the older domain", account({{"accountType", S("TobriskAccount")}, {"username", S("bob")}}),
         true},
        {"Tobrisk of another user", account({{"accountType", S("TobriskAccount")}, {"username", S("kim")}}), false},
        {"no host", account({{"accountType", S("IMAPAccount")}, {"username", S("joe")}}), false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(h->shouldApplyRecord(r.record, ZoStr("m")), r.passes);
    }
}
