/*
 * Answers an RPCClient in memory by running the test's handler inside send(). Bytes sent are split
 * into Requests, each is logged and given to the handler, and what the handler writes goes
 * straight into the transport's unpacker, where receive() finds it. The simulator and its
 * transports share one State through a shared_ptr, so all connections use the same handler and
 * log, and a transport may outlive the simulator.
 */
#include "support/memory_simulator.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "rpc/reply_stream.hpp"
#include "support/msgpack_bytes.hpp"

namespace veskari::testing {

struct MemorySimulator::State {
    mutable std::mutex mutex;
    Handler handler;
    bool reachable = true;
    std::vector<Request> requests;
};

namespace {

using Handler = MemorySimulator::Handler;

class MemoryTransport final : public rpc::Transport {
public:
    MemoryTransport(std::shared_ptr<MemorySimulator::State> state, bool connected)
        : state_(std::move(state)), connected_(connected) {}

    const std::string& host() const override { return host_; }
    std::uint16_t port() const override { return 0; }

    // Answers at once whatever the deadline; false plays the part of a time-out.
    bool wait_until_connected(const rpc::Wait&) override { return connected_; }

    // Takes all of `bytes` in one go unless the connection is already lost. An incomplete request
    // waits in pending_ for the next send to finish it.
    Status send(rpc::encoding::Buffer& bytes, const rpc::Wait&) override {
        if (lost_) return Status::lost;
        pending_.append(bytes.data(), bytes.size());
        bytes.clear();
        for (const Request& request : take_requests(pending_)) {
            Handler handler;
            {
                // Copied under the lock and called after its release, so the handler may use the
                // simulator's own methods, which take this mutex.
                std::lock_guard<std::mutex> lock(state_->mutex);
                state_->requests.push_back(request);
                handler = state_->handler;
            }
            const Action action = handler(request);
            for (const auto& write : action.writes) deliver(write);
            // Close and reset look alike here. Requests split off after this one are discarded
            // without being logged.
            if (action.then != Action::Then::keep_open) {
                lost_ = true;
                return Status::ok;  // the request went out; its reply never comes
            }
        }
        return Status::ok;
    }

    Status receive(const msgpack::object*& message, const rpc::Wait&) override {
        // Asked before lost_ is looked at, so replies written ahead of a close are still
        // delivered.
        message = buffered_message();
        if (message != nullptr) return Status::ok;
        // Everything the script sends arrives with the request, so nothing
        // more will come: the wait would run out.
        return lost_ ? Status::lost : Status::timed_out;
    }

    const msgpack::object* buffered_message() override {
        // Bad bytes throw only once; from then on the stream reads as empty and receive() reports
        // it lost.
        if (corrupt_) return nullptr;
        try {
            return rpc::reply_stream::next_message(in_);
        } catch (const std::bad_alloc&) {
            // This clause must stand before the std::exception one, which would otherwise report a
            // failed allocation as invalid MessagePack.
            lost_ = corrupt_ = true;
            throw;
        } catch (const std::exception&) {
            lost_ = corrupt_ = true;
            throw std::runtime_error("rpc: invalid MessagePack from " + host_ + ":0");
        }
    }

    void release_message() override { rpc::reply_stream::release_message(in_); }

private:
    void deliver(const std::string& bytes) {
        in_.reserve_buffer(bytes.size());
        std::copy(bytes.begin(), bytes.end(), in_.buffer());
        in_.buffer_consumed(bytes.size());
    }

    const std::shared_ptr<MemorySimulator::State> state_;
    const bool connected_;
    const std::string host_ = "memory";
    bool lost_ = false;     // the script closed the connection: what it sent still arrives
    bool corrupt_ = false;  // bytes that are not MessagePack: nothing more is read
    std::string pending_;
    rpc::reply_stream::Unpacker in_;
};

}  // namespace

// A successful unpack moves `offset` past one message. Given a 12-byte request and 5 bytes of the
// next, the first pass moves it from 0 to 12, the second throws and restores 12, and the erase
// leaves the 5 bytes. Other unpack errors reach the caller with `pending` unchanged.
std::vector<Request> take_requests(std::string& pending) {
    std::vector<Request> requests;
    std::size_t offset = 0;
    while (offset < pending.size()) {
        const std::size_t start = offset;
        auto handle = std::make_shared<msgpack::object_handle>();
        try {
            msgpack::unpack(*handle, pending.data(), pending.size(), offset);
        } catch (const msgpack::insufficient_bytes&) {
            offset = start;
            break;
        }
        requests.push_back(make_request(pending.substr(start, offset - start), std::move(handle)));
    }
    pending.erase(0, offset);
    return requests;
}

MemorySimulator::MemorySimulator()
    : MemorySimulator([](const Request& request) { return reply(request, mp::nil()); }) {}

MemorySimulator::MemorySimulator(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

void MemorySimulator::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handler = std::move(handler);
}

// Each transport copies the flag when it is made, so existing ones are unaffected.
void MemorySimulator::set_reachable(bool reachable) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reachable = reachable;
}

std::unique_ptr<rpc::Transport> MemorySimulator::transport() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::make_unique<MemoryTransport>(state_, state_->reachable);
}

std::shared_ptr<rpc::RPCClient> MemorySimulator::client(std::chrono::milliseconds timeout,
                                                        rpc::InterruptionCheck interruption) {
    return std::make_shared<rpc::RPCClient>(transport(), timeout, std::move(interruption));
}

std::vector<Request> MemorySimulator::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

std::vector<std::string> MemorySimulator::names() const {
    std::vector<std::string> names;
    // requests() locks the mutex itself and returns a copy; holding the non-recursive mutex around
    // this loop would deadlock.
    for (const auto& request : requests()) names.push_back(request.method);
    return names;
}

void MemorySimulator::clear_log() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.clear();
}

}  // namespace veskari::testing
