#pragma once
// The backup tool staged as it is installed: the launcher under the tool's
// name beside its body and the loader's support libraries (the DN_* paths
// come from the build).
#include <cstdlib>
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

// Every folder the tool keeps state in moved inside the sandbox (any
// temporary folder with path(name)), its attach wait (30 s) made 9 s;
// answers where its backups go.
template <class Box>
std::string sandboxTool(const Box& box) {
    ::setenv("HOME", box.path("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", box.path("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", box.path("data").c_str(), 1);
    ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
    ::setenv("REGISTRY_DIR", box.path("registry").c_str(), 1);
    ::setenv("JORV_CAPTURE_FILE", box.path("jorv.log").c_str(), 1);
    ::setenv("JORV_SOCKET_PATH", box.path("no-syslog").c_str(), 1);
    ::setenv("RARAREDARIR_DUMP_DIR", box.path("dumps").c_str(), 1);
    ::setenv("OS_PIPE_DIR", box.path("pipes").c_str(), 1);
    ::setenv("DUNMARCH_TIME_SCALE", "0.3", 1);
    return box.path("appdata") + "/Sorrindel/Backup";
}

}  // namespace dntest
