#pragma once
// The simulated phone's record file as the whole-sync tests read it from
// outside: "<index>\t<escaped text>" per line, after the reset flag and the
// change log ("+" lines).

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace engine_teste {

// The file's backslash escapes (\n, \r, \t, and any other character
// taken as itself) undone.
inline std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            ++i;
            c = text[i] == 'n' ? '\n' : text[i] == 'r' ? '\r' : text[i] == 't' ? '\t' : text[i];
        }
        out += c;
    }
    return out;
}

// The device's records of a data class: index -> the text it was sent.
inline std::map<std::string, std::string> deviceRecords(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos || line.compare(0, tab, "reset") == 0 || line[0] == '+') continue;
        out[line.substr(0, tab)] = unescape(line.substr(tab + 1));
    }
    return out;
}

}  // namespace engine_teste
