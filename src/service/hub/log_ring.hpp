// The log ring: the newest 100 messages (children's standard-error lines and launch failure
// texts), oldest first, in memory only. The service uses one process-wide ring through `push_log`
// and `read_logs`: created on first use, never destroyed, one mutex, always taken after the child
// slot's and never before.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace service::hub {

inline constexpr std::size_t log_capacity = 100;

class LogRing {
  public:
    // Appends `message` followed by one LF, dropping the oldest entry when the ring is full.
    void push(std::string message);
    // Every entry, oldest first, joined with one LF between neighbours: one consistent snapshot.
    std::string read() const;

  private:
    const std::string& at(std::size_t i) const { return entries_[(head_ + i) % log_capacity]; }

    mutable std::mutex mutex_;
    // Storage for every entry exists from the start: an append never grows anything, and
    // dropping the oldest entry only moves the head.
    std::array<std::string, log_capacity> entries_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

void push_log(std::string message);
std::string read_logs();

}  // namespace service::hub
