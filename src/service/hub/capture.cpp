#include "service/hub/capture.hpp"

#include "service/hub/fatal.hpp"
#include "service/hub/log_ring.hpp"

#include <new>
#include <string_view>
#include <system_error>
#include <thread>

namespace service::hub {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// UTF-8 is checked as the WHATWG decoder does it: a byte that cannot continue the sequence in
// progress ends it with one U+FFFD and is then looked at afresh, so each maximal invalid
// subsequence becomes exactly one U+FFFD and an LF is never swallowed by a broken sequence.
void LineCutter::feed(std::span<const unsigned char> bytes) {
    for (const unsigned char byte : bytes) {
        line_started_ = true;
        take(byte);
    }
}

void LineCutter::take(unsigned char byte) {
    if (pending_needed_ != 0) {
        if (byte >= lower_ && byte <= upper_) {
            lower_ = 0x80;
            upper_ = 0xBF;
            pending_[pending_size_++] = byte;
            if (pending_size_ == pending_needed_ + 1) {
                append({reinterpret_cast<const char*>(pending_), pending_size_});
                pending_size_ = 0;
                pending_needed_ = 0;
            }
            return;
        }
        end_sequence_with_replacement();
    }
    if (byte == '\n') {
        end_line();
        return;
    }
    if (byte <= 0x7F) {
        const char ascii = static_cast<char>(byte);
        append({&ascii, 1});
        return;
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
        pending_needed_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        pending_needed_ = 2;
        lower_ = byte == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        upper_ = byte == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        pending_needed_ = 3;
        lower_ = byte == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        upper_ = byte == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        append(replacement);
        return;
    }
    pending_[0] = byte;
    pending_size_ = 1;
}

void LineCutter::end_sequence_with_replacement() {
    pending_size_ = 0;
    pending_needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    append(replacement);
}

// Whole code points only, so a cut line is still valid UTF-8; once one did not fit, the rest of
// the line is dropped too, which keeps "the CR before LF" meaningful below.
void LineCutter::append(std::string_view code_point) {
    if (truncated_ || line_.size() + code_point.size() > max_log_entry) {
        truncated_ = true;
        return;
    }
    line_ += code_point;
}

void LineCutter::end_line() {
    if (!truncated_ && !line_.empty() && line_.back() == '\r') {
        line_.pop_back();
    }
    std::string message = std::move(line_);
    line_.clear();
    line_started_ = false;
    truncated_ = false;
    emit_(std::move(message));
}

void LineCutter::finish() {
    if (pending_needed_ != 0) {
        end_sequence_with_replacement();
    }
    if (line_started_) {
        std::string message = std::move(line_);
        line_.clear();
        line_started_ = false;
        truncated_ = false;
        emit_(std::move(message));
    }
}

void capture_lines(CaptureReader reader, const std::function<void(std::string)>& emit) {
    LineCutter cutter{emit};
    const std::span<unsigned char> buffer{reader.buffer.get(), capture_buffer_size};
    for (;;) {
        const auto count = reader.pipe.read(buffer);
        if (!count) {
            return;  // a read error: the line in progress is dropped
        }
        if (*count == 0) {
            cutter.finish();
            return;
        }
        cutter.feed(buffer.first(*count));
    }
}

void capture_stderr(CaptureReader reader) {
    capture_lines(std::move(reader), [](std::string line) { push_log(std::move(line)); });
}

void start_capture(platform::PipeReader pipe) {
    try {
        std::thread{[reader = CaptureReader{std::move(pipe)}]() mutable {
            try {
                capture_stderr(std::move(reader));
            } catch (const std::bad_alloc&) {
                fatal_fault("memory exhausted");
            }
        }}.detach();
    } catch (const std::bad_alloc&) {
        fatal_fault("memory exhausted");
    } catch (const std::system_error&) {
        fatal_fault("failed to spawn thread");
    }
}

}  // namespace service::hub
