// PXCrashReportTool_main: the crash-report copier's program body.
#include "CrashReportTool.hpp"
#include "zvloader/body.hpp"

ZV_PROGRAM_BODY_MAIN(argc, argv) { return crashcopy::PXCrashReportToolMain(argc, argv); }
