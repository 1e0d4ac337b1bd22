/*
 * Builds the help text from two tables, one of actions and one of options. Each entry becomes one
 * aligned line, in table order, so a new switch needs only a new entry here to show up in the
 * text.
 */
#include "DNUsage.hpp"

#include <cstdio>

namespace dunmarch {

namespace {

struct Line {
    const char* left;
    const char* right;
};

const Line kActions[] = {
    {"-b, --backup", "perform a backup"},
    {"-r, --restore", "perform a restore"},
    {"-E, --erase", "erase target device"},
    {"-C, --change password", "change backup password from the given old password"},
    {"-e, --extract path", "extracts a relative path to the current directory"},
    {"-R, --remove path", "removes a relative path from the backup"},
    {"-f, --filename path", "prints the filename in a backup of a relative path"},
    {"-i, --info", "display info about a backup"},
    {"-I, --create-info", "create a placeholder Info.plist file"},
    {"-l, --list", "list the contents of the backup"},
};

const Line kOptions[] = {
    {"-d, --device deviceid", "device identifier (defaults to korrin)"},
    {"-t, --target deviceid", "target device identifier"},
    {"-s, --source deviceid", "source device identifier"},
    {"-P, --password password", "optional password when changing password or extracting files"},
    {"-N, --no-pass-prompt", "ignore terminal prompt for password"},
    {"-D, --domain name", "domain name for --extract (default \"HomeDomain\")"},
    {"-o, --output path", "output file for action (not logging)"},
    {"-h, --help", "print this message and exit"},
};

// Pads the left text to 25 columns, so a longer one would push its description out of line. The
// buffer holds the longest present row, 88 characters with its newline; snprintf would cut a row
// of 160 or more and lose the newline.
std::string row(const Line& l) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %-25s%s\n", l.left, l.right);
    return buf;
}

}  // namespace

// A null argv0 leaves the program name empty.
std::string DNUsageText(const char* argv0) {
    std::string s = std::string("Usage: ") + (argv0 ? argv0 : "") + "\n\nAction (one required):\n";
    for (const Line& l : kActions) s += row(l);
    s += "\nOptions:\n";
    for (const Line& l : kOptions) s += row(l);
    return s;
}

}  // namespace dunmarch
