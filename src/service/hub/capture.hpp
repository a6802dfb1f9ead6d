// Capture of a child's standard error: one detached thread per launched child reads the pipe to
// its end and appends each line to the log ring. A line is cut at LF; the LF and one CR directly
// before it are removed; a last line without LF is kept as it is. Memory stays bounded whatever
// the child writes: one entry keeps at most `max_log_entry` bytes of its line (the rest of that
// line is read and dropped, never buffered), bytes that are not UTF-8 become U+FFFD (one per
// maximal invalid subsequence) instead of ending the capture, and the pipe is always read to its
// end so that a chatty child never dies of a broken pipe.
#pragma once

#include "service/hub/platform/child_process.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace service::hub {

inline constexpr std::size_t capture_buffer_size = 8192;
inline constexpr std::size_t max_log_entry = 64 * 1024;

// Cuts a byte stream into log messages by the rules above. Bytes may arrive in pieces of any size.
class LineCutter {
  public:
    explicit LineCutter(std::function<void(std::string)> emit) : emit_{std::move(emit)} {}

    void feed(std::span<const unsigned char> bytes);

    // The stream has ended: a last line without LF, if any byte of it came, is emitted.
    void finish();

  private:
    void take(unsigned char byte);
    void end_sequence_with_replacement();
    void append(std::string_view code_point);
    void end_line();

    std::function<void(std::string)> emit_;
    std::string line_;
    bool line_started_ = false;  // any byte since the last LF, kept or not
    bool truncated_ = false;     // a code point of this line was dropped: drop the rest too
    // The UTF-8 sequence being assembled, and the bounds its next byte must lie in.
    unsigned char pending_[4] = {};
    std::size_t pending_size_ = 0;
    std::size_t pending_needed_ = 0;
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;
};

// A child's standard-error read end with its 8192-byte buffer, allocated before the capture
// thread starts.
struct CaptureReader {
    explicit CaptureReader(platform::PipeReader pipe)
        : pipe{std::move(pipe)}, buffer{std::make_unique<unsigned char[]>(capture_buffer_size)} {}

    platform::PipeReader pipe;
    std::unique_ptr<unsigned char[]> buffer;
};

// Reads the pipe to its end and hands every line to `emit`. A read error ends the capture at once
// and drops the line in progress. The reader is released (the pipe closed) on return.
void capture_lines(CaptureReader reader, const std::function<void(std::string)>& emit);

// The capture thread's body: capture_lines into the log ring.
void capture_stderr(CaptureReader reader);

// Starts the detached capture thread for a freshly launched child. A thread that cannot be
// created is a fatal fault.
void start_capture(platform::PipeReader pipe);

}  // namespace service::hub
