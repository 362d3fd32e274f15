#pragma once
// A scripted simulator reached through an in-memory transport: no socket, no
// thread, no waiting. Requests are answered as they are sent, by the same
// handlers and Actions as the TCP FakeSimulator (delays and gaps aside), so
// handle and benchmark-run tests run at the speed of function calls.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc_client.hpp"
#include "rpc/transport.hpp"
#include "support/fake_simulator.hpp"

namespace veskari::testing {

class MemorySimulator {
public:
    using Handler = FakeSimulator::Handler;

    // Replies nil to everything until another handler is set.
    MemorySimulator();
    explicit MemorySimulator(Handler handler);

    void set_handler(Handler handler);
    // Whether new transports connect; one that does not never does, and a
    // call on it waits out the connecting time-out.
    void set_reachable(bool reachable);

    // A new connection to this simulator.
    std::unique_ptr<rpc::Transport> transport();
    // An RPCClient over a new connection, with short waits.
    std::shared_ptr<rpc::RPCClient> client(std::chrono::milliseconds timeout = std::chrono::milliseconds(50),
                                           rpc::InterruptionCheck interruption = {});

    // Every request of every connection, in order.
    std::vector<Request> requests() const;
    std::vector<std::string> names() const;
    void clear_log();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Splits the whole requests off the front of `pending` (bytes as sent) into
// Requests; an incomplete tail stays in `pending`.
std::vector<Request> take_requests(std::string& pending);

}  // namespace veskari::testing
