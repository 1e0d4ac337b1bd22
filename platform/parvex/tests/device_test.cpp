// Device sessions, secure service starts and the file conduit against the
// simulated handset's mover and file-conduit service (real TLS 1.3 processes
// on the host, with an openssl-made pairing), over a local socket and over
// loopback TCP (on Windows, under Wine, TCP only).
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comando_host.hpp"
#include "handset_process.hpp"
#include "parvex/OMDevice.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo;
using namespace parvex;

const char* const kUDID = "0123456789abcdef0123456789abcdef01234567";

// Single quotes keep spaces and other special characters of a path from the shell; the path itself
// must hold no single quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A root, and host and device certificates it signed (with strangerDevice
// another root signs the device's: a handset of another pairing).
void makePairing(const std::string& dir, bool strangerDevice) {
    // The command below starts with cd into this folder, so it has to exist first.
    fs::create_directories(dir);
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string cmd = "cd " + quoted(dir) + " && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=PairingRoot 2>/dev/null && openssl req -x509" + ec +
                      "-keyout other.key -out other.pem -days 2 -subj /CN=OtherRoot 2>/dev/null";
    for (const char* who : {"host", "device"}) {
        const std::string w = who;
        // Only the device's certificate changes its signer: with strangerDevice, device.pem chains
        // to other.pem while host.pem still chains to ca.pem.
        const std::string ca = strangerDevice && w == "device" ? "other" : "ca";
        // Each step is joined with &&, so one openssl failure stops the rest and shows up in the
        // single status checked below.
        cmd += " && openssl req" + ec + "-keyout " + w + ".key -out " + w + ".csr -subj /CN=" + w +
               " 2>/dev/null && openssl x509 -req -in " + w + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -out " + w + ".pem -days 2 2>/dev/null";
    }
    // A fatal assertion leaves this function only: start() goes on after a failure here, with the
    // test already marked as failed.
    ASSERT_EQ(teste::rodarNoHost(cmd).status, 0) << cmd;
}

// Parent folders are made on the way, so "Logs/big.ips" works in an empty tree. Binary mode keeps
// "\r\n" and zero bytes as given on Windows too.
void spit(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

enum class Link { Local, Tcp };

// A test runs in a fixed order: SetUp makes the empty tree, the test puts files into it, start()
// launches the handset, session() opens the device session and conduit() or a direct service start
// works within it, until endSession(). Each test runs once for every value links() returns.
class Device : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override {
        tree = box.path("tree");
        fs::create_directories(tree);
    }
    // Not part of SetUp, because the choice of pairing, the files in the tree and the script of
    // faults must be settled before the handset runs.
    void start(bool strangerDevice = false, const std::function<void(ZoMutableDictionary*)>& script = {}) {
        makePairing(box.path("pairing"), strangerDevice);
        wrtest::HandsetOptions o;
        // The same identifier is looked up below, which ties the device reference to this handset.
        o.udid = kUDID;
        // Port 0 lets the system pick a free port, so tests running side by side do not compete
        // for one.
        if (GetParam() == Link::Local) o.unixPath = box.path("h.sock");
        else o.tcp = "127.0.0.1:0";
        o.crashTree = teste::caminhoNoHost(tree);
        o.pairing = teste::caminhoNoHost(box.path("pairing"));
        // The state goes in before the handset reads it.
        handset = std::make_unique<wrtest::Handset>(box, o);
        // The path of the state file comes from the handset object, so the edit can only follow
        // its construction.
        if (script) wrtest::editState(handset->statePath(), script);
        device = WRDeviceGetOMDevice(wendrel::WRDeviceGetWithUDID(ZoStr(kUDID)));
        ASSERT_TRUE(device);
    }
    void TearDown() override {
        // The fixture's members are destroyed after TearDown, so the conduits and service links
        // are closed when the handset has already been stopped.
        if (handset) handset->stop();
    }
    // The three calls build on each other: connect, check the pairing, then open the session that
    // a secure service start needs.
    void session() {
        ASSERT_EQ(OMDeviceConnect(device), kOMDSuccess);
        ASSERT_EQ(OMDeviceValidatePairing(device), kOMDSuccess);
        ASSERT_EQ(OMDeviceStartSession(device), kOMDSuccess);
    }
    // Undoes session() in reverse. The checks are not fatal, so the disconnect is tried even when
    // stopping the session fails.
    void endSession() {
        EXPECT_EQ(OMDeviceStopSession(device), kOMDSuccess);
        EXPECT_EQ(OMDeviceDisconnect(device), kOMDSuccess);
    }
    // The file conduit's connection (kept in the fixture, released at the end).
    OFCConnectionRef conduit() {
        OMDServiceConnectionRef service = nullptr;
        // Fatal assertions need a function returning void, so failures are recorded with EXPECT
        // and the caller tests the returned pointer.
        EXPECT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.crashreportcopymobile"), nullptr, &service),
                  kOMDSuccess);
        if (!service) return nullptr;
        // Owned by the fixture from here on, so that a later failure in the test still releases
        // it.
        services.emplace_back(service);
        OFCConnectionRef c = nullptr;
        EXPECT_EQ(OFCConnectionCreate(nullptr, OMDServiceConnectionGetSocket(service), nullptr, &c), kOMDSuccess);
        // The conduit works on the service's socket and TLS context instead of opening its own,
        // which is why the service must outlive it.
        EXPECT_EQ(OFCConnectionSetSecureContext(c, OMDServiceConnectionGetSecureIOContext(service)), kOMDSuccess);
        conduits.emplace_back(c);
        return c;
    }
    struct ServiceGone {
        void operator()(OMDServiceConnection* s) const {
            // The connection is shut down before the reference to it is given up.
            OMDServiceConnectionInvalidate(s);
            OMDServiceConnectionRelease(s);
        }
    };
    struct ConduitGone {
        void operator()(OFCConnection* c) const { OFCConnectionClose(c); }
    };

    wrtest::Sandbox box;
    std::string tree;
    std::unique_ptr<wrtest::Handset> handset;
    OMDeviceRef device = nullptr;
    // Conduits first: each goes before the service link it reads.
    std::vector<std::unique_ptr<OMDServiceConnection, ServiceGone>> services;
    // Members are destroyed in reverse order of declaration, so this vector has to stay below
    // services.
    std::vector<std::unique_ptr<OFCConnection, ConduitGone>> conduits;
};

std::vector<Link> links() {
#ifdef _WIN32
    return {Link::Tcp};
#else
    return {Link::Local, Link::Tcp};
#endif
}

// The suffix makes readable test names such as Links/Device.TheMoverAnswersOverTls/Tcp.
INSTANTIATE_TEST_SUITE_P(Links, Device, ::testing::ValuesIn(links()),
                         [](const auto& info) { return info.param == Link::Local ? "Local" : "Tcp"; });

// Returns the bytes read up to the end or the first failure, so the result may be part of a file;
// *status tells which, with 0 for a whole file.
std::string readWhole(OFCConnectionRef c, const char* path, int32_t* status) {
    OFCFileRef f = 0;
    *status = OFCFileRefOpen(c, path, kOFCModeRead, &f);
    // Nothing was opened, so there is nothing to close.
    if (*status != 0) return {};
    std::string out;
    for (;;) {
        char buf[40000];
        // The size goes in as the room in the buffer and comes back as the bytes read, so it is
        // set anew each round. With full reads, 300000 bytes take seven rounds of 40000, one of
        // 20000 and one of 0 that ends the loop.
        std::size_t n = sizeof buf;
        *status = OFCFileRefRead(c, f, buf, &n);
        if (*status != 0 || n == 0) break;
        out.append(buf, n);
    }
    // The file is closed after a failed read as well, and the read's error is kept over the one
    // from closing.
    const int32_t closed = OFCFileRefClose(c, f);
    if (*status == 0) *status = closed;
    return out;
}

TEST_P(Device, TheFileConduitServesTheHandsetsTree) {
    std::string big(300000, '\0');
    // The pattern repeats every 253 bytes, which divides no power of two, so a lost or swapped
    // block of 4096 bytes would show. It also holds zero bytes, CR and LF.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
    spit(tree + "/Logs/big.ips", big);
    spit(tree + "/a.txt", "alpha\r\n");
    start();
    session();
    OFCConnectionRef c = conduit();
    ASSERT_TRUE(c);

    OFCKeyValueRef info = nullptr;
    ASSERT_EQ(OFCDeviceInfoOpen(c, &info), kOMDSuccess);
    std::map<std::string, std::string> pairs;
    // The listing ends with a null key. Keys and values are copied into strings, so they can be
    // used after the close below.
    for (const char *k = nullptr, *v = nullptr; OFCKeyValueRead(info, &k, &v) == 0 && k;) pairs[k] = v;
    OFCKeyValueClose(info);
    EXPECT_EQ(pairs["Model"], "Simulated,7");

    OFCDirectoryRef dir = nullptr;
    ASSERT_EQ(OFCDirectoryOpen(c, ".", &dir), kOMDSuccess);
    std::vector<std::string> names;
    for (const char* n = nullptr; OFCDirectoryRead(c, dir, &n) == 0 && n;) names.push_back(n);
    OFCDirectoryClose(c, dir);
    // The comparison covers the order as well: the dot entries first, then "Logs" before "a.txt",
    // as capitals sort first by byte.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Logs", "a.txt"}));

    ASSERT_EQ(OFCFileInfoOpen(c, "Logs/big.ips", &info), kOMDSuccess);
    // Without this, the device information read above would still be in the map.
    pairs.clear();
    for (const char *k = nullptr, *v = nullptr; OFCKeyValueRead(info, &k, &v) == 0 && k;) pairs[k] = v;
    OFCKeyValueClose(info);
    EXPECT_EQ(pairs["st_ifmt"], "S_IFREG");
    EXPECT_EQ(pairs["st_size"], "300000");

    // Starts as a failure, so a 0 afterwards can only have come from readWhole.
    int32_t status = -1;
    EXPECT_EQ(readWhole(c, "Logs/big.ips", &status), big);
    EXPECT_EQ(status, 0);
    // Bytes as they are: no line ends changed on the way.
    EXPECT_EQ(readWhole(c, "a.txt", &status), "alpha\r\n");
    EXPECT_EQ(status, 0);
    // The open fails, so readWhole returns an empty string and the error is in the status.
    EXPECT_NE(readWhole(c, "missing.txt", &status), "x");
    EXPECT_NE(status, 0);

    EXPECT_EQ(OFCRenamePath(c, "a.txt", "a.txt.synced"), kOMDSuccess);
    // Looks at the host's disk directly, so the handset's own answer is not the only evidence.
    EXPECT_TRUE(fs::exists(tree + "/a.txt.synced"));
    EXPECT_EQ(OFCRemovePath(c, "a.txt.synced"), kOMDSuccess);
    EXPECT_FALSE(fs::exists(tree + "/a.txt.synced"));
    // Nothing outside the tree.
    EXPECT_NE(OFCRemovePath(c, "../pairing/ca.pem"), kOMDSuccess);
    // Seen from the tree, ../pairing/ca.pem names a file that really exists, so the refusal cannot
    // be put down to a missing one.
    EXPECT_TRUE(fs::exists(box.path("pairing") + "/ca.pem"));
    endSession();
}

TEST_P(Device, TheMoverAnswersOverTls) {
    start();
    session();
    OMDServiceConnectionRef s = nullptr;
    ASSERT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.crashreportmover"), nullptr, &s), kOMDSuccess);
    services.emplace_back(s);
    SSL* ssl = OMDServiceConnectionGetSecureIOContext(s);
    ASSERT_TRUE(ssl);
    EXPECT_GE(SSL_version(ssl), TLS1_2_VERSION);
    std::string got;
    char buf[16];
    // A TLS read may return only part of the answer, so pieces are gathered until the newline
    // arrives.
    while (got.find('\n') == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        // A closed or failed link ends the loop, and the comparison below then shows what had
        // arrived.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "Done\n");
    endSession();
}

TEST_P(Device, AHandsetOfAnotherPairingIsRefused) {
    start(true);
    // Connecting, validating and starting the session all succeed with the foreign certificate;
    // the mismatch surfaces in the TLS handshake of the service start.
    session();
    OMDServiceConnectionRef s = nullptr;
    EXPECT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.crashreportcopymobile"), nullptr, &s), kOMDErrorTLS);
    // A failed start leaves the result null, so the fixture has nothing to release.
    EXPECT_EQ(s, nullptr);
    endSession();
}

TEST_P(Device, AServiceStartNeedsASessionAndAnAnnouncedService) {
    start();
    OMDServiceConnectionRef s = nullptr;
    EXPECT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.crashreportmover"), nullptr, &s),
              kOMDErrorNotConnected);
    session();
    EXPECT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.nosuchservice"), nullptr, &s), kOMDErrorNoService);
    EXPECT_EQ(s, nullptr);
    endSession();
    // Ending the session brings back the error given before it began.
    EXPECT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.crashreportmover"), nullptr, &s),
              kOMDErrorNotConnected);
}

TEST_P(Device, AServiceThatIsNotListeningIsNoService) {
    start();
    session();
    // The entry as the handset wrote it, with the conduit's endpoint made
    // unreachable: a closed port, or on POSIX a socket path with nobody on it.
    const std::string entry = handset->entryPath();
    // Mutable containers are needed because the nested endpoint is changed in place and the same
    // tree is written back. The session is already open, so only the service start meets the
    // change.
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithContentsOfFile(
        ZoStr(entry), ZoPropertyListMutableContainersAndLeaves, nullptr);
    // This local hides the fixture's vector of the same name.
    auto* services = cast<ZoMutableDictionary>(cast<ZoDictionary>(plist)->objectForKey("Services"));
    ASSERT_TRUE(services);
    auto* endpoint = cast<ZoMutableDictionary>(services->objectForKey("com.ostrel.crashreportcopymobile"));
    ASSERT_TRUE(endpoint);
    // The presence of "Port" tells a TCP endpoint from a socket path, without asking for the
    // test's parameter.
    if (endpoint->objectForKey("Port")) endpoint->setObject(ZoNumber::numberWithInt(1), "Port");
    else endpoint->setObject(ZoStr(box.path("nobody.sock")), "Path");
    ASSERT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(plist, ZoStr(entry), ZoPropertyListBinaryFormat_v1_0,
                                                                     true, nullptr));
    OMDServiceConnectionRef s = nullptr;
    EXPECT_EQ(OMDeviceSecureStartService(device, ZoStr("com.ostrel.crashreportcopymobile"), nullptr, &s),
              kOMDErrorNoService);
    endSession();
}

TEST_P(Device, ALinkCutMidFileBreaksTheConnection) {
    spit(tree + "/cut.ips", std::string(5000, 'c'));
    spit(tree + "/fine.ips", "fine");
    start(false, [](ZoMutableDictionary* s) {
        // Builds {Conduit: {Faults: [{Do, Name}]}}. The fault names cut.ips, so fine.ips stays
        // readable over another connection.
        auto fault = ZoMutableDictionary::dictionary();
        fault->setObject(ZoStr("tls-close-mid-file"), "Do");
        fault->setObject(ZoStr("cut.ips"), "Name");
        auto faults = ZoMutableArray::array();
        faults->addObject(fault);
        auto conduit = ZoMutableDictionary::dictionary();
        conduit->setObject(faults, "Faults");
        s->setObject(conduit, "Conduit");
    });
    session();
    OFCConnectionRef c = conduit();
    ASSERT_TRUE(c);
    int32_t status = 0;
    // The returned bytes are ignored, since part of the file may have arrived before the cut.
    readWhole(c, "cut.ips", &status);
    EXPECT_EQ(status, kOMDErrorIO);
    // Broken for good: nothing more goes over it.
    EXPECT_EQ(readWhole(c, "fine.ips", &status), "");
    EXPECT_EQ(status, kOMDErrorIO);
    // A new link reads it.
    OFCConnectionRef again = conduit();
    ASSERT_TRUE(again);
    // The second conduit is started within the same session, which shows that the damage is
    // limited to the one connection.
    EXPECT_EQ(readWhole(again, "fine.ips", &status), "fine");
    EXPECT_EQ(status, 0);
    endSession();
}

}  // namespace
