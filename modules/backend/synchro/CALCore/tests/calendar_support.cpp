#include "calendar_support.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "CALCore/CALDate.hpp"
#include "pasta_temp.hpp"

namespace caltest {

std::string runPython(const std::string& script, const std::string& input) {
    teste::PastaTemp dir;
    teste::escreverArquivo(dir / "oracle.py", script);
    teste::escreverArquivo(dir / "input.txt", input);
    const std::string command =
        "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' < '" + (dir / "input.txt").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start python3");
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("python3 failed: " + out);
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

std::string local(const CALDate* d) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", d->yearOfCommonEra(), d->monthOfYear(),
                  d->dayOfMonth(), d->hourOfDay(), d->minuteOfHour(), d->secondOfMinute());
    return buffer;
}

}  // namespace caltest
