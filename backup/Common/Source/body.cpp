// OstrelDunmarch_main: the backup tool's program body.
#include "DNMain.hpp"
#include "zvloader/body.hpp"

ZV_PROGRAM_BODY_MAIN(argc, argv) { return dunmarch::DNMain(argc, argv); }
