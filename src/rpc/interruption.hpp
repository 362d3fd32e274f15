#pragma once
// How the layer above may cut a blocking wait short. The RPC layer knows
// nothing of what lies above it (an interpreter with pending signals, say):
// it only calls the check at least every config::kInterruptionSlice while a
// wait blocks, and whatever the check throws ends the call unchanged.
#include <exception>
#include <functional>

namespace veskari::rpc {

// Returns to let the wait go on; throws to end it.
using InterruptionCheck = std::function<void()>;

// The check that connections made from a host and port take at construction.
// None is set by default. Set it once, before any connection is made.
void set_interruption_check(InterruptionCheck check);
InterruptionCheck interruption_check();

// A destructor must not throw, so one whose wait was interrupted hands what
// it caught here instead, and the layer above may raise the interruption
// again at its next chance. Anything else it caught may come along too and
// is to be ignored. Set once, like the check; until then nothing happens.
using SwallowedInterruption = std::function<void(std::exception_ptr)>;
void set_swallowed_interruption_handler(SwallowedInterruption handler);
void swallowed_interruption(const std::exception_ptr& caught) noexcept;

}  // namespace veskari::rpc
