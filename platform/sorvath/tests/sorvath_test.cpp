// The HTTP stand-in against tests/sim/crashserver, a real TLS server on
// 127.0.0.1 with an openssl-made CA: the request arrives as sent (Basic
// credential, body, no "Expect"), redirects are not followed, an unknown
// CA and a stall are errors, only http and https are taken. The server is a
// host program (under Wine started through the host shell).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "comando_host.hpp"
#include "pasta_temp.hpp"
#include "sorvath/Sorvath.hpp"
#include "zo/ZoString.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvath;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Sorvath : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string d = dir.caminho().string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(teste::rodarNoHost(("cd '" + d + "' && openssl req -x509" + ec +
                               "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestRoot 2>/dev/null && openssl req" + ec +
                               "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
                               "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr "
                               "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext "
                               "2>/dev/null")
                                  .c_str())
                      .status,
                  0);
        ::setenv("SORVATH_CA_FILE", (dir / "ca.pem").string().c_str(), 1);
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
    }
    void TearDown() override {
        teste::terminarNoHost(server);
    }
    std::string start(const char* answer, bool plain = false) {
        const fs::path portFile = dir / "port";
        auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
        std::string cmd = "/usr/bin/python3 '" + std::string(QUIRAL_SOURCE_DIR) +
                          "/tests/sim/crashserver/crashserver.py' --record " + q(dir / "record") + " --answer " +
                          answer + " --port-file " + q(portFile);
        if (plain) cmd += " --plain";
        else cmd += " --cert " + q(dir / "server.pem") + " --key " + q(dir / "server.key");
        cmd += " 2>" + q(dir / "server.log");
        server = teste::iniciarNoHost(cmd);
        EXPECT_GT(server, 0);
        for (int i = 0; i < 1200 && !fs::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return std::string(plain ? "http" : "https") + "://127.0.0.1:" + slurp(portFile) + "/convert.jsp";
    }
    // Posts the body; the status code, or -2 when the stream failed.
    long post(const std::string& url, const std::string& body, bool auth, std::string* line = nullptr) {
        TQHTTPMessageRef m = TQHTTPMessageCreateRequest("POST", url.c_str(), "HTTP/1.1");
        if (!m) return -3;
        TQHTTPMessageSetHeaderFieldValue(m, "Content-Type", "multipart/form-data; boundary=\"b\"");
        if (auth) {
            EXPECT_TRUE(TQHTTPMessageAddAuthentication(m, "reporter", "s3cret", "Basic"));
        }
        TQHTTPMessageSetBody(m, body);
        TQReadStreamRef s = TQReadStreamCreateForHTTPRequest(m);
        TQHTTPMessageRelease(m);
        if (auto proxies = SorvathCopyProxiesFromIE()) TQReadStreamSetHTTPProxy(s, proxies);
        long result = -2;
        if (TQReadStreamOpen(s)) {
            char buf[256];
            long n;
            while ((n = TQReadStreamRead(s, buf, sizeof buf)) > 0) {
            }
            if (n == 0) {
                if (TQHTTPMessageRef r = TQReadStreamCopyResponseHeader(s)) {
                    result = TQHTTPMessageGetResponseStatusCode(r);
                    if (line) *line = TQHTTPMessageCopyResponseStatusLine(r);
                    TQHTTPMessageRelease(r);
                }
            }
        } else {
            error = TQReadStreamGetError(s);
        }
        TQReadStreamClose(s);
        return result;
    }
    std::string request(int n) { return slurp(dir / "record" / (std::to_string(n) + ".req")); }
    teste::PastaTemp dir;
    long server = -1;  // on the host
    TQStreamError error;
};

TEST_F(Sorvath, TheRequestArrivesAsSent) {
    const std::string url = start("200");
    std::string body(100000, 'x');
    body += "\r\n--b--\r\n";
    std::string line;
    EXPECT_EQ(post(url, body, true, &line), 200);
    EXPECT_EQ(line, "HTTP/1.1 200 OK");
    const std::string raw = request(1);
    EXPECT_EQ(raw.rfind("POST /convert.jsp HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(raw.find("Authorization: Basic cmVwb3J0ZXI6czNjcmV0\r\n"), std::string::npos);
    EXPECT_NE(raw.find("Content-Type: multipart/form-data; boundary=\"b\"\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Expect"), std::string::npos);
    EXPECT_EQ(raw.substr(raw.size() - body.size()), body);
}

TEST_F(Sorvath, AnswersOtherThan200AndNoRedirects) {
    const std::string url = start("302");
    EXPECT_EQ(post(url, "x", true), 302);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(dir / "record" / "2.req"));
}

TEST_F(Sorvath, AnUnknownCASendsNothing) {
    const std::string url = start("200");
    ::unsetenv("SORVATH_CA_FILE");
    EXPECT_EQ(post(url, "x", true), -2);
    EXPECT_EQ(error.domain, 1);
    EXPECT_FALSE(fs::exists(dir / "record" / "1.req"));
}

TEST_F(Sorvath, AStallIsAnError) {
    ::setenv("SORVATH_STALL_SECONDS", "1", 1);
    const std::string url = start("stall");
    EXPECT_EQ(post(url, "x", false), -2);
    EXPECT_NE(error.error, 0);
}

TEST_F(Sorvath, OnlyHttpAndHttps) {
    EXPECT_EQ(TQHTTPMessageCreateRequest("POST", "ftp://127.0.0.1/x", "HTTP/1.1"), nullptr);
    EXPECT_EQ(TQHTTPMessageCreateRequest("POST", "file:///etc/passwd", "HTTP/1.1"), nullptr);
    EXPECT_EQ(TQHTTPMessageCreateRequest("POST", "not a url", "HTTP/1.1"), nullptr);
    const std::string url = start("201", true);
    EXPECT_EQ(post(url, "x", false), 201);
    EXPECT_EQ(request(1).find("Authorization"), std::string::npos);
}

TEST(SorvathSettings, WindowsFormsBecomeLibcurls) {
    struct Case {
        const char* proxy;
        const char* https;
    } proxies[] = {
        {"proxy.example:8080", "proxy.example:8080"},
        {"http=a:1;https=b:2", "b:2"},
        {"HTTPS=b:2 ftp=c:3", "b:2"},
        {"http=a:1;ftp=c:3", ""},
        {"", ""},
    };
    for (const auto& c : proxies) EXPECT_EQ(sorvathProxyForHttps(c.proxy), c.https) << c.proxy;
    struct Bypass {
        const char* list;
        const char* curl;
    } bypasses[] = {
        {"<local>", ""},
        {"*.example;<LOCAL>;10.0.0.1", "*.example,10.0.0.1"},
        {"a b;;c", "a,b,c"},
        {"", ""},
    };
    for (const auto& c : bypasses) EXPECT_EQ(sorvathBypassList(c.list), c.curl) << c.list;
}

#ifdef _WIN32
TEST_F(Sorvath, TheEnvironmentNamesNoProxy) {
    // A fresh user's Internet settings name none; the variables count for nothing.
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    EXPECT_FALSE(SorvathCopyProxiesFromIE());
    const std::string url = start("200");
    EXPECT_EQ(post(url, "x", false), 200);
}
#else
TEST_F(Sorvath, ProxiesComeOnlyFromTheSetting) {
    EXPECT_FALSE(SorvathCopyProxiesFromIE());
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    auto p = SorvathCopyProxiesFromIE();
    ASSERT_TRUE(p);
    const std::string url = start("200");
    // no_proxy names the server: straight there.
    EXPECT_EQ(post(url, "x", false), 200);
    ::unsetenv("no_proxy");
    // The proxy named (nothing listens there) is used: the post fails.
    EXPECT_EQ(post(url, "x", false), -2);
}
#endif

}  // namespace
