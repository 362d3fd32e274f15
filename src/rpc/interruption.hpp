#pragma once
// How the layer above may cut a blocking wait short. The RPC layer knows
// nothing of what lies above it (an interpreter with pending signals, say):
// it only calls the check at least every config::kInterruptionSlice while a
// wait blocks, and whatever the check throws ends the call unchanged.
#include <functional>

namespace veskari::rpc {

// Returns to let the wait go on; throws to end it.
using InterruptionCheck = std::function<void()>;

// The check that connections made from a host and port take at construction.
// None is set by default. Set it once, before any connection is made.
void set_interruption_check(InterruptionCheck check);
InterruptionCheck interruption_check();

}  // namespace veskari::rpc
