// The UTF-8 wrappers on Linux: a non-ASCII path is the same file through
// every member, and utf8_mkstemp never opens a file it did not make.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "UTF8Wrappers.hpp"
#include "pasta_temp.hpp"

namespace {

namespace fs = std::filesystem;

// One file is followed from creation to removal: made with 3 bytes, its mode changed, 2 bytes
// appended, then renamed and unlinked. The order matters, because later checks rely on the size,
// mode and name left by the earlier steps.
TEST(UTF8Wrappers, NonAsciiPathThroughEveryMember) {
    teste::PastaTemp dir;
    const std::string folder = (dir / "Pasta ünïcødé 名前").string();
    ASSERT_EQ(utf8_mkdir(folder.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(fs::u8path(folder)));
    const std::string file = folder + "/Relatório—1.plist";
    const int fd = utf8_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(utf8_chmod(file.c_str(), 0600), 0);
    utf8_stat_t st{};
    ASSERT_EQ(utf8_stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    // Masking with 0777 drops the file type bits. With a usual umask of 022 the file starts as
    // 0644, so 0600 shows that the chmod reached it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(utf8_access(file.c_str(), R_OK), 0);
    FILE* f = utf8_fopen(file.c_str(), "ab");
    ASSERT_TRUE(f);
    std::fputs("de", f);
    std::fclose(f);
    const std::string renamed = folder + "/Ελληνικά.log";
    ASSERT_EQ(utf8_rename(file.c_str(), renamed.c_str()), 0);
    EXPECT_NE(utf8_access(file.c_str(), F_OK), 0);
    ASSERT_EQ(utf8_stat(renamed.c_str(), &st), 0);
    // 3 bytes written plus 2 appended make 5. A mode that truncated would have left 2, and finding
    // 5 under the new name shows that the rename moved this very file.
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(utf8_unlink(renamed.c_str()), 0);
    EXPECT_TRUE(fs::is_empty(fs::u8path(folder)));
    EXPECT_EQ(utf8_stat(nullptr, &st), -1);
    // errno has to be read straight after the failing call, before another call can overwrite it.
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(utf8_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(utf8_fopen(nullptr, "r"), nullptr);
}

TEST(UTF8Wrappers, MkstempMakesItsOwnFileEachTime) {
    teste::PastaTemp dir;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        std::string tpl = (dir / "ünï-XXXXXX").string();
        // The chosen name is written over the X's, so the call gets a writable, terminated copy
        // while tpl keeps the pattern for the comparison below.
        std::vector<char> buf(tpl.begin(), tpl.end());
        buf.push_back('\0');
        const int fd = utf8_mkstemp(buf.data());
        ASSERT_GE(fd, 0);
        struct stat st{};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        ::close(fd);
        // The files stay on disk during the loop, so a repeated name would mean that an existing
        // file had been opened; insert reports a repeat as false.
        EXPECT_TRUE(names.insert(buf.data()).second);
        EXPECT_NE(std::string(buf.data()), tpl);
    }
    char bad[] = "no-placeholder";
    EXPECT_EQ(utf8_mkstemp(bad), -1);
    EXPECT_EQ(utf8_mkstemp(nullptr), -1);
}

}  // namespace
