// The sync tool's entry with a pass-through handler for bookmarks in place
// of the real ones, for the tests.
#include "synctool/SyncTool.hpp"

namespace synctool {
void registerBookmarksPassThrough();
}

int main(int argc, char** argv) {
    synctool::registerBookmarksPassThrough();
    return synctool::SorrindelMain(argc, argv);
}
