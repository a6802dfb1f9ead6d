/*
 * Starts and stops the one supervised child. start_program runs the digest gate and passes a
 * program that clears it to launch_program, which does everything else under the slot's lock: it
 * stops the old child, checks the argument, launches, records the process, then starts the stderr
 * capture. stop_child takes the same lock, so a stop waits for any launch in progress.
 */
#include "service/hub/child_slot.hpp"

#include "service/hub/capture.hpp"
#include "service/hub/digest_gate.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/platform/child_process.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace service::hub {
namespace {

constexpr std::string_view nul_in_argument = "nul byte found in provided data";

struct ChildSlot {
    std::mutex mutex;
    std::optional<platform::ChildProcess> child;
};

// Never destroyed: a request may still be stopping a child while the process ends.
ChildSlot& child_slot() {
    static auto* slot = new ChildSlot;
    return *slot;
}

// The body of stop_child, for callers that already hold the slot's lock.
void stop_locked(ChildSlot& slot) {
    // Moving the child out empties the slot before the wait; an empty slot makes this a no-op.
    if (auto child = std::exchange(slot.child, std::nullopt)) {
        child->terminate_and_wait();
    }
}

std::string launch_failed(std::string text) {
    push_log(text);
    return text;
}

}  // namespace

std::string start_program(const StartParams& params) {
    auto gate = pass_gate(params.path);
    if (auto* refusal = std::get_if<std::string>(&gate)) {
        return std::move(*refusal);
    }
    return launch_program(std::get<platform::ProgramFile>(std::move(gate)), params);
}

std::string launch_program(platform::ProgramFile program, const StartParams& params) {
    ChildSlot& slot = child_slot();
    std::lock_guard lock{slot.mutex};
    // The previous child is stopped before any check below, so even a refused or failed launch
    // leaves no child running.
    stop_locked(slot);
    if (params.arg.find('\0') != std::string::npos) {
        return launch_failed(std::string{nul_in_argument});
    }
    auto launched = platform::launch_child(program, params.path, params.arg);
    if (auto* failure = std::get_if<std::string>(&launched)) {
        return launch_failed(std::move(*failure));
    }
    auto& child = std::get<platform::Launched>(launched);
    // The child is recorded before its capture starts, all still under the lock, so a concurrent
    // stop never misses it.
    slot.child = std::move(child.process);
    start_capture(std::move(child.stderr_reader));
    return {};
}

std::string stop_child() {
    ChildSlot& slot = child_slot();
    std::lock_guard lock{slot.mutex};
    stop_locked(slot);
    return {};
}

}  // namespace service::hub
