// OstrelParvexHelper_main: the device helper's program body.
#include "devicehelper/Helper.hpp"
#include "zvloader/body.hpp"

ZV_PROGRAM_BODY_MAIN(argc, argv) { return devicehelper::HelperMain(argc, argv); }
