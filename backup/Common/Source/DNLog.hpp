#pragma once
// The tool's own log call: levels 3 error, 4 warning, 6 information. It
// writes nothing; the calls say what the tool would report.
namespace dunmarch {

inline void DNLog(int, const char*, ...) __attribute__((format(printf, 2, 3)));
inline void DNLog(int, const char*, ...) {}

}  // namespace dunmarch
