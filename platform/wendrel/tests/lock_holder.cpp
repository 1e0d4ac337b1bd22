// Holds a named lock for the lock tests: takes it, says so on standard
// output, and releases it when told "release" on standard input (or ends,
// or is killed, with it held).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wendrel/Wendrel.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
    const bool got = wendrel::WRGetFlockForFile(zo::ZoStr(argv[1]), seconds);
    std::printf("%s\n", got ? "locked" : "refused");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "release", 7) == 0) {
            wendrel::WRReleaseFlockForFile(zo::ZoStr(argv[1]));
            std::printf("released\n");
            std::fflush(stdout);
        }
    }
    return got ? 0 : 1;
}
