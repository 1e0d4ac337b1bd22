/*
 * Turns the command line into settings and runs no action itself. Short and long options share one
 * switch, because the long table maps its names to the same letters. Options are applied in the
 * order given, so the last action wins: "-b -r" ends with action 2. An empty result means the
 * caller goes on with the settings; a number means stop, 0 after the help text and 1 after an
 * error, with earlier options already applied.
 */
#include "DNCommandLine.hpp"

#include <getopt.h>
#include <strings.h>

#include <iostream>
#include <vector>

#include "DNLog.hpp"
#include "DNUsage.hpp"

namespace dunmarch {

namespace {

// Starts above the character codes, so options with only a long name cannot collide with a letter
// in the switch.
enum : int { kCloud = 1000, kTarget, kOutput };

const option kLong[] = {
    {"backup", no_argument, nullptr, 'b'},
    {"cloud", required_argument, nullptr, kCloud},
    {"restore", no_argument, nullptr, 'r'},
    {"erase", no_argument, nullptr, 'E'},
    {"change", required_argument, nullptr, 'C'},
    {"extract", required_argument, nullptr, 'e'},
    {"remove", required_argument, nullptr, 'R'},
    {"filename", required_argument, nullptr, 'f'},
    {"info", no_argument, nullptr, 'i'},
    {"create-info", no_argument, nullptr, 'I'},
    {"list", no_argument, nullptr, 'l'},
    {"device", required_argument, nullptr, 'd'},
    {"target", required_argument, nullptr, kTarget},
    {"source", required_argument, nullptr, 's'},
    {"password", required_argument, nullptr, 'P'},
    {"no-pass-prompt", no_argument, nullptr, 'N'},
    {"domain", required_argument, nullptr, 'D'},
    {"root", required_argument, nullptr, 'q'},
    {"output", required_argument, nullptr, kOutput},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Each "-" takes the next input line, so "-C - -P -" reads the old password from the first line
// and the other from the second. End of input gives an empty text, not an absent one. getline
// leaves the carriage return of a Windows line ending, so it is cut here.
std::optional<std::string> secret(const char* arg, std::istream& in) {
    if (std::string(arg) != "-") return std::string(arg);
    std::string line;
    if (!std::getline(in, line)) return std::string();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::optional<int> DNScanCommandLine(int argc, char** argv, DNCommandLineSettings& s, std::istream& in, std::ostream& out) {
    optind = 0;  // a full restart of the scanner for each scan
    for (;;) {
        int c = getopt_long(argc, argv, "brEC:iIle:R:f:d:s:P:N:D:q:h", kLong, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'b': s.action = 1; break;
        case 'r': s.action = 2; break;
        case 'E': s.action = 11; break;
        case 'C': s.action = 3; s.oldPassword = secret(optarg, in); break;
        case 'e': s.action = 4; s.relativePath = optarg; break;
        case 'R': s.action = 5; s.relativePath = optarg; break;
        case 'f': s.action = 6; s.relativePath = optarg; break;
        case 'i': s.action = 7; break;
        // Sets a flag beside the action, so an action chosen before it stays.
        case 'I': s.createInfo = true; break;
        case 'l': s.action = 8; break;
        case kCloud:
            s.action = 10;
            if (strcasecmp(optarg, "on") == 0) s.cloudBackupState = true;
            else if (strcasecmp(optarg, "off") == 0) s.cloudBackupState = false;
            else {
                DNLog(3, "Unknown setting: %s", optarg);
                return 1;
            }
            break;
        case 'd': s.deviceIdentifier = optarg; break;
        case kTarget: s.targetIdentifier = optarg; break;
        case 's': s.sourceIdentifier = optarg; break;
        case 'P': s.password = secret(optarg, in); break;
        case 'N': s.noPrompt = true; break;  // its argument word is ignored
        case 'D': s.domainName = optarg; break;
        case 'q':
            std::fprintf(stderr, "OstrelDunmarch: unsupported option -- q (`--root')\n");
            return 1;
        case kOutput: {
            // The new file is opened before the old one is closed, so after a failure the settings
            // still hold their earlier stream. Mode "w" empties an existing file at once, even if
            // a later option stops the scan.
            FILE* f = std::fopen(optarg, "w");
            if (!f) {
                DNLog(3, "Couldn't output output file: %s", optarg);
                return 1;
            }
            if (s.output != stdout) std::fclose(s.output);
            s.output = f;
            break;
        }
        case 'h':
            out << DNUsageText(argc > 0 ? argv[0] : "");
            out.flush();
            return 0;
        default: break;  // the scanner has already warned
        }
    }
    return std::nullopt;
}

}  // namespace dunmarch
