#pragma once
// What differs between systems: the program's name and where a line goes
// when no capture sink takes it.
#include <cstdint>
#include <string>

#include "jorv/jorv.h"

struct jorv_client_s {
    std::string sender;
    std::string facility;
    uint32_t options = 0;
    std::intptr_t fd = -1;  // the syslog socket, once opened
};

namespace jorv_backend {

std::string programName();
std::uint32_t processId();
// The capture file (JORV_CAPTURE_FILE) and the system's own log.
void deliver(jorv_client_s& client, const jorv_record& record);
void closeClient(jorv_client_s& client);
int deliverAsyncSafe(jorv_client_s* client, int level, const char* message);

}  // namespace jorv_backend
