#pragma once
// The backup tool staged as it is installed: the launcher under the tool's
// name beside its body and the loader's support libraries (the DN_* paths
// come from the build).
#include <filesystem>
#include <string>

namespace dntest {

inline void stageTool(const std::filesystem::path& app) {
    namespace fs = std::filesystem;
    fs::create_directories(app);
#ifdef _WIN32
    const std::string ext = ".dll";
#else
    const std::string ext = ".so";
#endif
    const auto copy = [&](const char* from, const std::string& name) { fs::copy_file(from, app / name); };
    copy(DN_LAUNCHER, "OstrelDunmarch.exe");
    copy(DN_BODY, "OstrelDunmarch_main" + ext);
    copy(DN_VERDAL, "Verdal" + ext);
    copy(DN_RARAREDARIR, "RARaredArir" + ext);
    copy(DN_JORV, "Jorv" + ext);
#ifdef _WIN32
    // The body's own runtime library, where Windows looks first.
    copy(DN_ZO, fs::path(DN_ZO).filename().string());
#endif
}

}  // namespace dntest
