// The process-wide interruption check handed to new connections, and where
// destructors hand an interruption they could not throw.
#include "rpc/interruption.hpp"

#include <mutex>
#include <utility>

namespace veskari::rpc {
namespace {

std::mutex check_mutex;

InterruptionCheck& installed_check() {
    static InterruptionCheck check;
    return check;
}

SwallowedInterruption& installed_handler() {
    static SwallowedInterruption handler;
    return handler;
}

}  // namespace

void set_interruption_check(InterruptionCheck check) {
    std::lock_guard<std::mutex> lock(check_mutex);
    installed_check() = std::move(check);
}

InterruptionCheck interruption_check() {
    std::lock_guard<std::mutex> lock(check_mutex);
    return installed_check();
}

void set_swallowed_interruption_handler(SwallowedInterruption handler) {
    std::lock_guard<std::mutex> lock(check_mutex);
    installed_handler() = std::move(handler);
}

void swallowed_interruption(const std::exception_ptr& caught) noexcept {
    SwallowedInterruption handler;
    {
        std::lock_guard<std::mutex> lock(check_mutex);
        handler = installed_handler();
    }
    if (!handler) return;
    try {
        handler(caught);
    } catch (...) {
        // Nothing more can be done from a destructor.
    }
}

}  // namespace veskari::rpc
