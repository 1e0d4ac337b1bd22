// The launcher's process entry.
#include "loader.hpp"
#include "sys.hpp"

int main(int argc, char** argv) {
    zvloader::sys::InstallExceptionFilter();
    return zvloader::ZVLoaderMain(argc, argv);
}
