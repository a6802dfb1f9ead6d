// The log ring: the newest 100 messages (children's standard-error lines and launch failure
// texts), oldest first, in memory only. It is process-wide, created on first use and never
// destroyed; one mutex guards it, and it is always taken after the child slot's, never before.
#pragma once

#include <cstddef>
#include <string>

namespace service::hub {

inline constexpr std::size_t log_capacity = 100;

// Appends `message` followed by one LF, dropping the oldest entry when the ring is full.
void push_log(std::string message);

// Every entry, oldest first, joined with one LF between neighbours: one consistent snapshot.
std::string read_logs();

}  // namespace service::hub
