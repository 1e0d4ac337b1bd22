/*
 * Drives the library through its C interface and checks what arrives at the capture sink, in the
 * capture file and on a socket the test binds itself. The sink and the environment variables are
 * shared by the whole process, so a test that sets one clears it again before ending. The
 * variables are read while a line is delivered, so they must be set before jorv_log, not
 * necessarily before jorv_open.
 */
#include "jorv/jorv.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pasta_temp.hpp"

namespace {
// Owns copies of the strings, since the record's pointers may not be used after the sink returns.
struct Line {
    std::string sender, facility, message;
    int level;
};
void collect(const jorv_record* r, void* ctx) {
    static_cast<std::vector<Line>*>(ctx)->push_back({r->sender, r->facility, r->message, r->level});
}
}  // namespace

TEST(Jorv, CaptureSinkSeesEachLineWithItsFacilityAndLevel) {
    std::vector<Line> lines;
    jorv_set_capture(collect, &lines);
    jorv_client_t c = jorv_open(nullptr, "ZARur", 0);
    jorv_msg_t m = jorv_new(JORV_TYPE_MSG);
    // The text goes through "%s", so its own percent signs stay literal.
    EXPECT_EQ(jorv_log(c, m, JORV_LEVEL_NOTICE, "%s", "100%d done"), 0);
    // Level 9 is refused before anything is emitted, which is why just one line is expected below.
    EXPECT_EQ(jorv_log(c, m, 9, "%s", "bad level"), -1);
    jorv_free(m);
    jorv_close(c);
    // The sink's context is the local vector, so the sink must be removed before the vector goes
    // away.
    jorv_set_capture(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].facility, "ZARur");
    EXPECT_EQ(lines[0].level, 5);
    EXPECT_EQ(lines[0].message, "100%d done");
    EXPECT_FALSE(lines[0].sender.empty());  // the program's name
}

TEST(Jorv, CaptureFileCollectsLinesOfAnyProcess) {
    teste::PastaTemp tmp;
    std::string path = (tmp / "log.txt").string();
    setenv("JORV_CAPTURE_FILE", path.c_str(), 1);
    jorv_client_t c = jorv_open("tester", "ZARur", 0);
    jorv_log(c, nullptr, JORV_LEVEL_NOTICE, "%s", "first\nsecond");
    jorv_close(c);
    unsetenv("JORV_CAPTURE_FILE");
    // The inner line feed is stored as a backslash and an n; the only real one ends the record.
    EXPECT_EQ(teste::lerArquivo(path), "5|ZARur|tester|first\\nsecond\n");
}

TEST(Jorv, WritesSyslogLinesToTheSocket) {
    teste::PastaTemp tmp;
    std::string path = (tmp / "log.sock").string();
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The receiver must be bound before the first line, because the client connects then and would
    // otherwise drop the line.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("JORV_SOCKET_PATH", path.c_str(), 1);
    jorv_client_t c = jorv_open("tester", "ZARur", 0);
    EXPECT_EQ(jorv_log(c, nullptr, JORV_LEVEL_NOTICE, "%s", "hello"), 0);
    jorv_close(c);
    unsetenv("JORV_SOCKET_PATH");
    char buf[512];
    // A local datagram is already queued when send returns, so no wait is needed, and a missing
    // line fails the test instead of hanging it.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    close(fd);
    ASSERT_GT(n, 0);
    std::string line(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(line.substr(0, 4), "<13>");  // user facility, notice
    EXPECT_NE(line.find(" tester[" + std::to_string(getpid()) + "]: [ZARur] hello"), std::string::npos) << line;

    // No socket at all: the call still succeeds and the line is dropped.
    setenv("JORV_SOCKET_PATH", (tmp / "none.sock").c_str(), 1);
    // A fresh client has no socket from the earlier part, so it has to try the missing path.
    c = jorv_open("tester", "ZARur", 0);
    EXPECT_EQ(jorv_log(c, nullptr, JORV_LEVEL_NOTICE, "%s", "lost"), 0);
    jorv_close(c);
    unsetenv("JORV_SOCKET_PATH");
}

TEST(Jorv, MessageRecordsKeepKeys) {
    jorv_msg_t m = jorv_new(JORV_TYPE_MSG);
    EXPECT_EQ(jorv_set(m, "Sender", "x"), 0);
    EXPECT_STREQ(jorv_get(m, "Sender"), "x");
    // A null value removes the key, so the lookup answers null and not an empty string.
    jorv_set(m, "Sender", nullptr);
    EXPECT_EQ(jorv_get(m, "Sender"), nullptr);
    jorv_free(m);
}
