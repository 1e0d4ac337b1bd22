// The shared file manager on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "zo/ZoFileManager.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;

namespace {

// Each test works in a fresh folder of its own; the helpers take paths relative to it.
class FileManager : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zo_fm_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // The Ref is a temporary in calls such as p("a").get(): the raw pointer lasts until the end of
    // the full expression and must not be stored.
    Ref<ZoString> p(const std::string& rel) const { return ZoStr(dir_ + "/" + rel); }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next line runs.
    void write(const std::string& rel, const std::string& text) const { std::ofstream(dir_ + "/" + rel) << text; }
    // A file that can't be opened gives an empty text and not an error.
    std::string read(const std::string& rel) const {
        std::ifstream in(dir_ + "/" + rel);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

}  // namespace

TEST_F(FileManager, OneInstance) { EXPECT_EQ(ZoFileManager::defaultManager(), ZoFileManager::defaultManager()); }

TEST_F(FileManager, ContentsOfMissingAndEmptyFolders) {
    auto* fm = ZoFileManager::defaultManager();
    // A missing folder gives null, while the empty one below gives a list with no entries; callers
    // can tell the two apart.
    EXPECT_FALSE(fm->directoryContentsAtPath(p("missing").get()));
    ASSERT_TRUE(fm->createDirectoryAtPath(p("empty").get(), nullptr));
    auto c = fm->directoryContentsAtPath(p("empty").get());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count(), 0u);
    // "b" is written before "a", so finding "a" at index 0 below shows that the order of creation
    // doesn't decide the listing.
    write("empty/b", "x");
    write("empty/a", "y");
    c = fm->directoryContentsAtPath(p("empty").get());
    ASSERT_EQ(c->count(), 2u);
    EXPECT_EQ(cast<ZoString>(Ref<ZoObject>(c->objectAtIndex(0)))->utf8(), "a");
}

TEST_F(FileManager, AttributesOfFilesLinksAndNothing) {
    auto* fm = ZoFileManager::defaultManager();
    EXPECT_FALSE(fm->fileAttributesAtPath(p("missing").get(), false));
    write("f", "12345");
    auto a = fm->fileAttributesAtPath(p("f").get(), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(a->objectForKey(ZoFileType.get())))->isEqualToString(ZoFileTypeRegular.utf8()));
    EXPECT_EQ(cast<ZoNumber>(Ref<ZoObject>(a->objectForKey(ZoFileSize.get())))->unsignedLongLongValue(), 5u);
    EXPECT_TRUE(a->objectForKey(ZoFileCreationDate.get()));
    // The link l points at the regular file f. With false its own attributes are read, with true
    // those of f.
    ASSERT_EQ(symlink((dir_ + "/f").c_str(), (dir_ + "/l").c_str()), 0);
    auto l = fm->fileAttributesAtPath(p("l").get(), false);
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(l->objectForKey(ZoFileType.get())))->isEqualToString(ZoFileTypeSymbolicLink.utf8()));
    auto t = fm->fileAttributesAtPath(p("l").get(), true);
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(t->objectForKey(ZoFileType.get())))->isEqualToString(ZoFileTypeRegular.utf8()));
    ASSERT_TRUE(fm->createDirectoryAtPath(p("d").get(), nullptr));
    auto d = fm->fileAttributesAtPath(p("d").get(), false);
    EXPECT_TRUE(cast<ZoString>(Ref<ZoObject>(d->objectForKey(ZoFileType.get())))->isEqualToString(ZoFileTypeDirectory.utf8()));
}

TEST_F(FileManager, RemovalTakesWholeTreesButNotWhatLinksName) {
    auto* fm = ZoFileManager::defaultManager();
    ASSERT_TRUE(fm->createDirectoryAtPath(p("keep").get(), nullptr));
    write("keep/k", "k");
    ASSERT_TRUE(fm->createDirectoryAtPath(p("t").get(), nullptr));
    ASSERT_TRUE(fm->createDirectoryAtPath(p("t/u").get(), nullptr));
    write("t/u/f", "x");
    // The link inside t leads to a folder outside it. Removal has to delete the link itself and
    // not follow it, or keep/k would be lost.
    ASSERT_EQ(symlink((dir_ + "/keep").c_str(), (dir_ + "/t/link").c_str()), 0);
    EXPECT_TRUE(fm->removeFileAtPath(p("t").get()));
    EXPECT_FALSE(fm->fileExistsAtPath(p("t").get()));
    EXPECT_EQ(read("keep/k"), "k");
    // Removing what no longer exists reports failure.
    EXPECT_FALSE(fm->removeFileAtPath(p("t").get()));
}

TEST_F(FileManager, MoveAndCopyNeverReplaceTheDestination) {
    auto* fm = ZoFileManager::defaultManager();
    write("a", "A");
    write("b", "B");
    // Both calls must fail with the two files unchanged; a plain POSIX rename would have replaced
    // b without a word.
    EXPECT_FALSE(fm->movePath(p("a").get(), p("b").get()));
    EXPECT_FALSE(fm->copyPath(p("a").get(), p("b").get()));
    EXPECT_EQ(read("a"), "A");
    EXPECT_EQ(read("b"), "B");
    EXPECT_TRUE(fm->movePath(p("a").get(), p("c").get()));
    EXPECT_FALSE(fm->fileExistsAtPath(p("a").get()));
    EXPECT_EQ(read("c"), "A");
    ASSERT_TRUE(fm->createDirectoryAtPath(p("d").get(), nullptr));
    write("d/x", "X");
    ASSERT_TRUE(fm->createDirectoryAtPath(p("e").get(), nullptr));
    EXPECT_FALSE(fm->movePath(p("d").get(), p("e").get()));  // not even onto an empty folder
    // Copying takes the folder's contents along and leaves the source, which the move below still
    // needs.
    EXPECT_TRUE(fm->copyPath(p("d").get(), p("f").get()));
    EXPECT_EQ(read("f/x"), "X");
    EXPECT_TRUE(fm->movePath(p("d").get(), p("g").get()));
    EXPECT_EQ(read("g/x"), "X");
}

TEST_F(FileManager, FoldersNeedTheirParentAndTakeAMode) {
    auto* fm = ZoFileManager::defaultManager();
    // Only the last component is created: "no" doesn't exist, so "no/parent" fails.
    EXPECT_FALSE(fm->createDirectoryAtPath(p("no/parent").get(), nullptr));
    // 0700 is octal, 448 in decimal; the attribute carries the mode as a number.
    auto attrs = ZoDictionary::dictionaryWithPairs({{ZoFilePosixPermissions.get(), ZoNumber::numberWithInt(0700).get()}});
    ASSERT_TRUE(fm->createDirectoryAtPath(p("private").get(), attrs.get()));
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/private").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder that already exists counts as a failure, not as done.
    EXPECT_FALSE(fm->createDirectoryAtPath(p("private").get(), nullptr));
}
