#pragma once
// The seam between an RPCClient and the bytes. A transport connects, sends
// request bytes and hands back whole MessagePack messages; the client above
// it numbers requests, matches responses, and turns every outcome into the
// link's exceptions. The sockets live behind it (socket_transport.cpp), and
// tests put an in-memory transport in their place.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <msgpack.hpp>

#include "rpc/config.hpp"
#include "rpc/encoding.hpp"
#include "rpc/interruption.hpp"

namespace veskari::rpc {

using Clock = std::chrono::steady_clock;

// One blocking wait: until when it may block, and who may cut it short.
struct Wait {
    Clock::time_point deadline;
    const InterruptionCheck* interruption = nullptr;

    // Lets the layer above end the wait: throws if it wants to.
    void check() const {
        if (interruption != nullptr && *interruption) (*interruption)();
    }
    // Where the next stretch of blocking must end, so that check() runs at
    // least every config::kInterruptionSlice: the deadline, or sooner.
    Clock::time_point slice_end() const {
        return std::min(deadline, Clock::now() + config::kInterruptionSlice);
    }
    bool expired() const { return Clock::now() >= deadline; }
};

class Transport {
public:
    enum class Status {
        ok,
        timed_out,  // the deadline passed first; the connection is still usable
        lost,       // the connection is gone for good
    };

    virtual ~Transport() = default;

    // The peer as the time-out messages name it.
    virtual const std::string& host() const = 0;
    virtual std::uint16_t port() const = 0;

    // Waits until the connection is up. False when the deadline came first.
    virtual bool wait_until_connected(const Wait& wait) = 0;

    // Writes out `bytes`, removing from it what went out, so that on a time-out
    // (or a throwing check) the unsent tail stays there for the next send to
    // finish first and the stream stays whole. Messages that arrive meanwhile
    // are buffered for receive().
    virtual Status send(encoding::Buffer& bytes, const Wait& wait) = 0;

    // The next whole message, waiting for bytes until the deadline. It stays
    // valid until release_message(). Bytes that are not MessagePack lose the
    // connection and throw a std::runtime_error naming the peer.
    virtual Status receive(const msgpack::object*& message, const Wait& wait) = 0;

    // The next whole message among the bytes already received, without any
    // wait or I/O; nullptr when there is none.
    virtual const msgpack::object* buffered_message() = 0;

    // Drops the message last returned, and the buffer references it held.
    virtual void release_message() = 0;
};

}  // namespace veskari::rpc
