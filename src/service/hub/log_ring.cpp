/*
 * Keeps a fixed array of strings as a ring behind one mutex: push fills the slot after the newest
 * entry, or overwrites the oldest and advances the head. Read joins entries under the same lock.
 */
#include "service/hub/log_ring.hpp"

namespace service::hub {

void LogRing::push(std::string message) {
    message.push_back('\n');
    std::lock_guard lock{mutex_};
    // When full, the head slot holds the oldest entry: with 100 entries and head 0, slot 0 is
    // replaced and head becomes 1.
    if (count_ == log_capacity) {
        entries_[head_] = std::move(message);
        head_ = (head_ + 1) % log_capacity;
    } else {
        entries_[(head_ + count_) % log_capacity] = std::move(message);
        ++count_;
    }
}

std::string LogRing::read() const {
    std::lock_guard lock{mutex_};
    // Counts one separator between neighbours plus each entry, so the reserve below matches the
    // final length.
    std::size_t size = count_ == 0 ? 0 : count_ - 1;
    for (std::size_t i = 0; i < count_; ++i) {
        size += at(i).size();
    }
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i != 0) {
            text.push_back('\n');
        }
        text += at(i);
    }
    return text;
}

namespace {

// Deliberately never destroyed: capture threads may still append while the process ends.
LogRing& process_ring() {
    static auto* ring = new LogRing;
    return *ring;
}

}  // namespace

void push_log(std::string message) {
    process_ring().push(std::move(message));
}

std::string read_logs() {
    return process_ring().read();
}

}  // namespace service::hub
