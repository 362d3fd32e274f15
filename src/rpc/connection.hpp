#pragma once
// The connection behind an RPCClient. Internal to the RPC layer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <msgpack.hpp>

#include "rpc/encoding.hpp"
#include "rpc/reply_stream.hpp"

namespace veskari::rpc {

class Connection {
public:
    Connection(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One remote call. `decode` turns the reply's result object into the
    // method's result; it runs before the receive buffers are reused.
    template <typename Decode, typename... Args>
    auto call(std::string_view name, Decode&& decode, const Args&... args) {
        const int fd = wait_for_connection();
        std::lock_guard<std::mutex> lock(call_mutex_);
        const std::int32_t id = take_id();
        encoding::put_request(out_, id, name, args...);
        ReplyScope reply(*this, exchange(fd, id, name));
        return decode(reply.result);
    }

private:
    using Clock = std::chrono::steady_clock;

    // Keeps the reply's objects alive while they are decoded, then frees them.
    struct ReplyScope {
        ReplyScope(Connection& c, const msgpack::object& r) : connection(c), result(r) {}
        ~ReplyScope() { connection.release_message(); }
        Connection& connection;
        const msgpack::object& result;
    };

    enum class Io { done, timed_out, broken };

    int wait_for_connection();
    std::int32_t take_id();
    const msgpack::object& exchange(int fd, std::int32_t id, std::string_view name);
    Io send_pending(int fd, Clock::time_point deadline);
    Io receive_some(int fd, int flags = MSG_DONTWAIT);
    const msgpack::object* next_message(int fd);  // marks the connection lost on bad bytes
    void release_message();
    void mark_lost(int fd);
    [[noreturn]] void fail_call_timeout(std::string_view name, Clock::time_point deadline);
    [[noreturn]] void throw_call_timeout(std::string_view name) const;

    const std::string host_;
    const std::uint16_t port_;
    const std::chrono::milliseconds timeout_;

    // Connect side: the I/O thread's world, then the state it hands over.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::socket socket_;
    std::mutex state_mutex_;
    std::condition_variable connected_cv_;
    bool connected_ = false;  // set once, never cleared
    int fd_ = -1;             // our own once connected; closed by the destructor
    bool block_in_recv_ = false;  // fd_ blocks, with a receive time-out of blocking_wait_
    const std::chrono::milliseconds blocking_wait_;

    // Call side: serialised by call_mutex_, run on the callers' threads.
    std::mutex call_mutex_;
    std::uint32_t next_id_ = 1;  // wraps as a signed 32-bit id
    bool lost_ = false;          // peer went away or sent bytes we cannot follow
    encoding::Buffer out_;       // unsent request bytes; reused from call to call
    reply_stream::Unpacker in_;  // receive buffer and parser; reused too

    std::thread thread_;  // last: started once everything above exists
};

}  // namespace veskari::rpc
