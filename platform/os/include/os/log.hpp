#pragma once
// The process-wide line logger: every line starts with the local date and
// time ("2006/01/02 15:04:05 ") and ends with a line feed.
#include <cstdarg>
#include <string>

namespace os::log {

// Points the logger at fd (it is kept open for the process). -1 = standard error.
void definirSaida(int fd);
// The descriptor the logger writes to now (standard error = 2).
int saida();

// printf-style; a line feed is added when missing.
void logf(const char* formato, ...) __attribute__((format(printf, 1, 2)));
void linha(const std::string& texto);

// "2006/01/02 15:04:05" in local time.
std::string dataHora();
// "15:04:05" in local time.
std::string hora();

}  // namespace os::log
