// A program body of the sync tool with a pass-through handler for
// bookmarks, staged by the end-to-end test as OstrelSorrindel_main.
#include "synctool/SyncTool.hpp"
#include "zvloader/body.hpp"

namespace synctool {
void registerBookmarksPassThrough();
}

ZV_PROGRAM_BODY_MAIN(argc, argv) {
    synctool::registerBookmarksPassThrough();
    return synctool::SorrindelMain(argc, argv);
}
