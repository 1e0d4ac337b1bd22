// The alert tool a one-shot group starts: writes its arguments, one line,
// to the file TRESSEL_TEST_ALERT_RECORD names (whole, through a rename).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("TRESSEL_TEST_ALERT_RECORD");
    if (!record || !*record) return 2;
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    const std::string temporary = std::string(record) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << line << "\n";
        if (!out) return 3;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, record, ec);
    return ec ? 4 : 0;
}
