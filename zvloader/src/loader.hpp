#pragma once
// The program loader's start-up road, configuration, search folder for the
// support libraries, announcements, body call and crash reporting. The
// operating-system calls sit behind sys.hpp.
#include <atomic>
#include <cstdint>

#include "support.hpp"

namespace zvloader {

inline constexpr int kCrashedExitCode = 2147483647;

struct LoaderState {
    bool verbose = true;
    bool debugBreakBeforeMain = false;
    bool announceParent = false;
    bool announceMainThread = false;
    bool announceCommand = false;
    bool announceEnvironment = false;
    std::atomic<bool> systemLogReady{false};
    bool crashDumpEnabled = false;
    WString executableName;
    int exitCode = kCrashedExitCode;
    // Set by the crash path: logging then neither allocates nor locks.
    std::atomic<bool> inCrash{false};
};

LoaderState& State();
// Back to the initial state (tests).
void ResetLoaderState();

int ZVLoaderMain(int argc, char** argv);

void LoaderLog(const char* message);
void LoaderLogFormat(const char* format, ...);
bool LoaderLogEnabled();

WString ExecutableFileName();
bool ReadLoaderConfigVariable(const WChar* name);
void ParseLoaderConfig(const WChar* text);
void AdjustDllSearchPath();
WString ReadInstallDir(const WChar* product, const WChar* valueName);
bool LoadCrashDumpLibrary();
void AnnounceProcess(const WChar* executableName, const char* text);
void AnnounceStartDetails();
int OnExit();
WString MainDllPathForExe();
// The body library's path for a launcher at modulePath.
WString MainDllPathFor(const WString& modulePath);

// The folder the support libraries are loaded from (the DLL search
// directory), empty until AdjustDllSearchPath set it.
const WString& SupportFolder();

// One exception of a chain (the chained record is the nested exception).
struct CrashRecord {
    std::uint32_t code;
    const CrashRecord* chained;
};
// "EXCEPTION_...", or null for a code outside the table.
const char* ExceptionName(std::uint32_t code);
const char* ExceptionDescription(std::uint32_t code);
void DescribeStructuredException(const CrashRecord* record);
// What the unhandled-exception filter does before the system's own crash
// handling: the exception texts, the crash banner, and with crash dumps on a
// dump and a copy of the system-log files. pointers goes to CreateMiniDump.
void ReportCrash(const CrashRecord& record, void* pointers);

}  // namespace zvloader
