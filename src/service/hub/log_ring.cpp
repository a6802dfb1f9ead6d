// A fixed array used as a circular buffer: storage for all 100 entries exists from the start, so
// an append never grows anything and removing the oldest entry is just moving the head.
#include "service/hub/log_ring.hpp"

#include <array>
#include <mutex>

namespace service::hub {
namespace {

class LogRing {
public:
    void push(std::string message) {
        message.push_back('\n');
        std::lock_guard lock{mutex_};
        if (count_ == log_capacity) {
            entries_[head_] = std::move(message);
            head_ = (head_ + 1) % log_capacity;
        } else {
            entries_[(head_ + count_) % log_capacity] = std::move(message);
            ++count_;
        }
    }

    std::string read() const {
        std::lock_guard lock{mutex_};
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

private:
    const std::string& at(std::size_t i) const { return entries_[(head_ + i) % log_capacity]; }

    mutable std::mutex mutex_;
    std::array<std::string, log_capacity> entries_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Created on first use and deliberately never destroyed: capture threads may still append while
// the process is ending.
LogRing& ring() {
    static auto* instance = new LogRing;
    return *instance;
}

}  // namespace

void push_log(std::string message) { ring().push(std::move(message)); }

std::string read_logs() { return ring().read(); }

}  // namespace service::hub
