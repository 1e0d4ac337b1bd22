#pragma once
// The mail-store's log front end: a level gate, a short prefix, then one line
// through the compiled-in log client.
#include <string>

enum KTLogLevel { KTLogLevelError = 0, KTLogLevelWarning = 1, KTLogLevelInfo = 2, KTLogLevelDebug = 3 };

void KTLog(const char* sourceFile, int line, const char* function, int level, const char* format, ...);
// Not marked as printf-like: "%S" takes a UTF-16 text here on every system.

#define KTLOG(level, ...) KTLog(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)

// Messages above the threshold are dropped (Info from the start).
void KTLogSetThreshold(int level);
int KTLogThreshold();

// The facility text of the lines; none until set, then the executable's
// name is taken at the next line.
void KTLogSetFacility(const std::string& text);
void KTLogFreeFacility();
bool KTLogHasFacility();
std::string KTLogFacility();

// The host executable's file name without folder and extension.
std::string KTHostExecutableBaseName();
