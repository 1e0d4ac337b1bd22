#pragma once
// The command line's option scan: settings collected before the tool acts.
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace dunmarch {

struct DNCommandLineSettings {
    int action = 0;
    std::string deviceIdentifier = "-1";
    std::optional<std::string> targetIdentifier;
    std::optional<std::string> sourceIdentifier;
    std::optional<std::string> oldPassword;
    std::optional<std::string> password;
    std::string domainName = "HomeDomain";
    std::optional<std::string> relativePath;
    bool cloudBackupState = false;
    bool createInfo = false;
    bool noPrompt = false;
    FILE* output = stdout;  // closed by the caller when not stdout
};

// Scans argv in getopt_long's manner. Answers an exit code when the scan
// itself ends the tool ("help", "root", a bad "cloud" word, an output file
// that cannot be made), else none. A password given as "-" is read from the
// next line of `in`, so it need not stand on a command line others can see.
std::optional<int> DNScanCommandLine(int argc, char** argv, DNCommandLineSettings& s, std::istream& in,
                                     std::ostream& out);

}  // namespace dunmarch
