// The process-wide interruption check handed to new connections.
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

}  // namespace

void set_interruption_check(InterruptionCheck check) {
    std::lock_guard<std::mutex> lock(check_mutex);
    installed_check() = std::move(check);
}

InterruptionCheck interruption_check() {
    std::lock_guard<std::mutex> lock(check_mutex);
    return installed_check();
}

}  // namespace veskari::rpc
