#pragma once
// Adds the calendar operations to FormattingMethods' operation table.

namespace shaping {
void registerCalendarOperations();
}  // namespace shaping
