// The alert tool of the simulated server's clients: a one-shot group starts
// it with "--sync <client id>"; it writes its arguments, one line, to
// <TRESSEL_TEST_ALERT_DIR>/<client id>.txt.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* dir = std::getenv("TRESSEL_TEST_ALERT_DIR");
    if (!dir || !*dir || argc < 3) return 2;
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    const std::string name = argv[argc - 1];
    if (name.find('/') != std::string::npos || name.empty() || name[0] == '.') return 2;
    const std::string target = std::string(dir) + "/" + name + ".txt";
    {
        std::ofstream out(target + ".tmp", std::ios::binary);
        out << line << "\n";
        if (!out) return 3;
    }
    std::error_code ec;
    std::filesystem::rename(target + ".tmp", target, ec);
    return ec ? 4 : 0;
}
