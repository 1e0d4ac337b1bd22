// OstrelSorrindel_main: the handset sync tool's program body.
#include "synctool/SyncTool.hpp"
#include "zvloader/body.hpp"

ZV_PROGRAM_BODY_MAIN(argc, argv) { return synctool::SorrindelMain(argc, argv); }
