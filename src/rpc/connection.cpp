// How the work of a connection is divided.
//
// The I/O thread only connects: the constructor resolves on the caller's
// thread, starts async_connect (endpoints in order) and the thread, which then
// idles in io_context::run() behind a work guard until the destructor stops
// and joins it. On success the connect handler takes the socket's descriptor
// out of asio, so no event of ours ever wakes that thread again.
//
// Once connected, each call runs wholly on the caller's thread under
// call_mutex_: take the id, encode into a reused buffer, ::send on the
// descriptor (MSG_NOSIGNAL, poll for the rest of a partial write), then
// recv straight into the reused unpacker and parse until the response with
// our id arrives. Early in a call it waits blocked in recv, under the
// socket's receive time-out; later on it polls up to the deadline. Handing
// each call to the I/O thread and waiting on a promise costs two thread
// hand-offs per call, roughly doubling the latency.
//
// What callers see is the same either way: ids from 1 in call order, both
// waits bounded by the time-out, the connect in the background, and a lost
// connection that fails calls with the call time-out once it has run out.
#include "rpc/connection.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <limits>
#include <stdexcept>

#include "rpc/config.hpp"
#include "rpc/errors.hpp"

namespace veskari::rpc {
namespace {

// Milliseconds left until `deadline`, rounded up, for poll().
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(ms);
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

Connection::Connection(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : host_(host),
      port_(port),
      timeout_(timeout),
      work_(asio::make_work_guard(io_)),
      socket_(io_),
      blocking_wait_(timeout > 2 * config::kBlockingReceiveMargin ? timeout - config::kBlockingReceiveMargin
                                                                  : std::chrono::milliseconds::zero()) {
    out_.reserve(config::kRequestBufferReserve);

    // Throws std::system_error "resolve: ..." on the caller's thread.
    asio::ip::tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(host, std::to_string(port));

    asio::async_connect(socket_, endpoints, [this](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
        if (error) return;  // every endpoint failed: callers run into their time-out
        asio::error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        const int fd = socket_.release(ignored);
        if (ignored) return;
        // Every other use of the descriptor passes MSG_DONTWAIT.
        bool block = false;
        if (blocking_wait_ > std::chrono::milliseconds::zero()) {
            const auto ms = blocking_wait_.count();
            const timeval wait{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
            const int flags = ::fcntl(fd, F_GETFL);
            block = flags >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
                    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
        }
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            fd_ = fd;
            block_in_recv_ = block;
            connected_ = true;
        }
        connected_cv_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
}

Connection::~Connection() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    asio::error_code ignored;
    socket_.close(ignored);  // still asio's if the connect never succeeded
    if (fd_ >= 0) ::close(fd_);
}

int Connection::wait_for_connection() {
    std::unique_lock<std::mutex> lock(state_mutex_);
    if (!connected_ && !connected_cv_.wait_for(lock, timeout_, [this] { return connected_; })) {
        throw timeout("Timeout of " + std::to_string(timeout_.count()) + "ms while connecting to " +
                      host_ + ":" + std::to_string(port_));
    }
    return fd_;
}

std::int32_t Connection::take_id() {
    const std::uint32_t id = next_id_++;
    return static_cast<std::int32_t>(id);
}

const msgpack::object& Connection::exchange(int fd, std::int32_t id, std::string_view name) {
    const auto deadline = Clock::now() + timeout_;
    if (lost_) {
        out_.clear();
        fail_call_timeout(name, deadline);
    }

    // Whatever is buffered came before this request went out, so none of it
    // can answer it: a late reply, or one the peer sent before it was asked.
    while (next_message(fd)) release_message();

    switch (send_pending(fd, deadline)) {
        case Io::done: break;
        case Io::timed_out: throw_call_timeout(name);
        case Io::broken: mark_lost(fd); fail_call_timeout(name, deadline);
    }

    for (;;) {
        // Everything already buffered first: late replies to calls that timed
        // out, and anything that is not a response, are dropped here.
        while (const msgpack::object* message = next_message(fd)) {
            if (!reply_stream::is_response_to(*message, id)) {
                release_message();
                continue;
            }
            const msgpack::object& error = message->via.array.ptr[2];
            if (error.type != msgpack::type::NIL) {
                auto copy = std::make_shared<msgpack::object_handle>(reply_stream::copy_object(error));
                release_message();
                throw rpc_error(std::string(name), std::move(copy));
            }
            return message->via.array.ptr[3];
        }

        // Nearly the whole time-out left (so the receive time-out, rounded up
        // to the kernel's tick, still ends before the deadline): wait in recv.
        // It returns with data, or empty-handed on its time-out or a signal,
        // and the loop takes it from there.
        if (block_in_recv_ && deadline - Clock::now() >= blocking_wait_ + config::kBlockingReceiveMargin / 2) {
            if (receive_some(fd, 0) == Io::broken) {
                mark_lost(fd);
                fail_call_timeout(name, deadline);
            }
            continue;
        }

        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
        if (ready == 0) throw_call_timeout(name);  // the connection stays usable
        if (ready < 0) {
            if (errno == EINTR) continue;
            mark_lost(fd);
            fail_call_timeout(name, deadline);
        }
        if (receive_some(fd) == Io::broken) {
            mark_lost(fd);
            fail_call_timeout(name, deadline);
        }
    }
}

// Writes out_ (earlier requests' unsent tails included) before the deadline.
// Replies that arrive meanwhile are read into the receive buffer, so a peer
// that waits for us to read cannot stall the write.
Connection::Io Connection::send_pending(int fd, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < out_.size()) {
        const ssize_t n = ::send(fd, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && would_block(errno)) {
            pollfd waiting{fd, POLLOUT | POLLIN, 0};
            const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
            if (ready == 0) {
                // Keep the unsent tail so the stream stays whole: the next
                // call sends it before its own request.
                out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
                return Io::timed_out;
            }
            if (ready < 0 && errno != EINTR) return Io::broken;
            if (ready > 0 && (waiting.revents & POLLIN) && receive_some(fd) == Io::broken) {
                return Io::broken;
            }
            continue;
        }
        return Io::broken;
    }
    out_.clear();
    return Io::done;
}

Connection::Io Connection::receive_some(int fd, int flags) {
    in_.reserve_buffer(config::kReceiveChunk);
    const ssize_t n = ::recv(fd, in_.buffer(), in_.buffer_capacity(), flags);
    if (n > 0) {
        in_.buffer_consumed(static_cast<std::size_t>(n));
        return Io::done;
    }
    if (n < 0 && would_block(errno)) return Io::done;
    return Io::broken;  // 0: the peer closed; otherwise reset or another error
}

const msgpack::object* Connection::next_message(int fd) {
    try {
        return reply_stream::next_message(in_);
    } catch (const std::bad_alloc&) {
        mark_lost(fd);
        throw;
    } catch (const std::exception&) {
        // The stream cannot be resynchronised after bytes that are not
        // MessagePack.
        mark_lost(fd);
        throw std::runtime_error("rpc: invalid MessagePack from " + host_ + ":" + std::to_string(port_));
    }
}

void Connection::release_message() { reply_stream::release_message(in_); }

void Connection::mark_lost(int fd) {
    if (!lost_) {
        lost_ = true;
        ::shutdown(fd, SHUT_RDWR);
    }
    out_.clear();
}

void Connection::fail_call_timeout(std::string_view name, Clock::time_point deadline) {
    // A lost connection still reports the call time-out, so it waits it out.
    std::this_thread::sleep_until(deadline);
    throw_call_timeout(name);
}

void Connection::throw_call_timeout(std::string_view name) const {
    throw timeout("Timeout of " + std::to_string(timeout_.count()) + "ms while calling RPC function '" +
                  std::string(name) + "'");
}

}  // namespace veskari::rpc
