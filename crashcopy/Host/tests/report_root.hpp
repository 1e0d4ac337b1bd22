// The report root the copier works out once per process, from the first
// case's application-data folder: each case starts from it, empty, and
// removes the folder it lies in when it ends (below an earlier case's
// sandbox when it is not the first case).
#pragma once

#include <filesystem>
#include <string>

#include "CrashReportCopier.hpp"

namespace crashcopytest {

// The root, emptied; "" when the copier has none.
inline std::string emptiedReportRoot() {
    auto path = crashcopy::crashReportSavePath();
    if (!path) return {};
    std::string root = path->utf8();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// <application data> of <application data>/Logs/CrashReporter/Parvex.
inline void removeReportRootFolder(const std::string& root) {
    if (!root.empty()) std::filesystem::remove_all(std::filesystem::path(root).parent_path().parent_path().parent_path());
}

}  // namespace crashcopytest
