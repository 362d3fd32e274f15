// The TCP transport, on plain POSIX sockets.
//
// The I/O thread only connects: the constructor resolves on the caller's
// thread and starts the thread, which tries the endpoints in order with a
// non-blocking connect, hands the first socket that connects over to the
// callers, then idles until the destructor wakes it through a pipe (which
// also cuts a pending connect short) and joins it.
//
// Once connected, all I/O runs on the caller's thread; the client above
// serialises calls. send() writes with MSG_NOSIGNAL and polls for the rest of
// a partial write. receive() reads straight into the reused unpacker: while
// plenty of time is left it blocks in recv() under the socket's receive
// time-out of one slice, one system call where poll() and recv() would be
// two, and after that it polls up to the exact deadline. Handing each call to
// the I/O thread instead would cost two thread hand-offs per call, roughly
// doubling the latency.
#include "rpc/socket_transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "rpc/config.hpp"
#include "rpc/reply_stream.hpp"

namespace veskari::rpc {
namespace {

struct FreeAddresses {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

class ResolveCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "resolve"; }
    std::string message(int code) const override { return ::gai_strerror(code); }
};

const std::error_category& resolve_category() {
    static const ResolveCategory category;
    return category;
}

// Throws std::system_error whose what() is "resolve: " and the system's text.
AddressList resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // any family the machine has configured
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status == EAI_SYSTEM) throw std::system_error(errno, std::system_category(), "resolve");
    if (status != 0) throw std::system_error(status, resolve_category(), "resolve");
    return AddressList(found);
}

// Milliseconds from now until `until`, rounded up, for poll().
int poll_timeout(Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

class SocketTransport final : public Transport {
public:
    SocketTransport(const std::string& host, std::uint16_t port);
    ~SocketTransport() override;

    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    const std::string& host() const override { return host_; }
    std::uint16_t port() const override { return port_; }
    bool wait_until_connected(const Wait& wait) override;
    Status send(encoding::Buffer& bytes, const Wait& wait) override;
    Status receive(const msgpack::object*& message, const Wait& wait) override;
    // Nothing more is taken from a lost connection.
    const msgpack::object* buffered_message() override { return lost_ ? nullptr : next_message(); }
    void release_message() override { reply_stream::release_message(in_); }

private:
    enum class Io { data, nothing, broken };

    void connect_in_background(AddressList endpoints);
    bool connect_one(int fd, const addrinfo& endpoint);
    void hand_over(int fd);
    Io receive_some(int flags);
    const msgpack::object* next_message();
    void mark_lost();

    const std::string host_;
    const std::uint16_t port_;

    // Connect side: what the I/O thread hands over to the callers.
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    bool connected_ = false;  // set once, never cleared
    bool stopping_ = false;
    int fd_ = -1;                 // ours once connected; closed by the destructor
    bool block_in_recv_ = false;  // fd_ blocks, under a receive time-out of one slice
    int wake_[2] = {-1, -1};      // the destructor's word to the I/O thread

    // Call side: used by one caller at a time, after the connect.
    bool lost_ = false;          // peer went away or sent bytes we cannot follow
    reply_stream::Unpacker in_;  // receive buffer and parser, reused from call to call

    std::thread thread_;  // last: started once everything above exists
};

SocketTransport::SocketTransport(const std::string& host, std::uint16_t port) : host_(host), port_(port) {
    AddressList endpoints = resolve(host, port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe2");

    // The thread blocks every signal, so that they go to the threads that
    // wait in calls and can act on them.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread(
            [this, list = std::move(endpoints)]() mutable { connect_in_background(std::move(list)); });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SocketTransport::~SocketTransport() {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        stopping_ = true;
    }
    state_changed_.notify_all();
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void SocketTransport::connect_in_background(AddressList endpoints) {
    for (const addrinfo* endpoint = endpoints.get(); endpoint != nullptr; endpoint = endpoint->ai_next) {
        const int fd = ::socket(endpoint->ai_family, endpoint->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                endpoint->ai_protocol);
        if (fd < 0) continue;
        if (connect_one(fd, *endpoint)) {
            hand_over(fd);
            break;
        }
        ::close(fd);
    }
    // Every endpoint failed, or one connected: nothing more to do but wait
    // for the end. Callers that wait for the connection run into their time-out.
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_changed_.wait(lock, [this] { return stopping_; });
}

// True once `fd` is connected; false when the endpoint refuses or the
// destructor wants the thread back.
bool SocketTransport::connect_one(int fd, const addrinfo& endpoint) {
    if (::connect(fd, endpoint.ai_addr, endpoint.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    pollfd waiting[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (waiting[1].revents != 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

void SocketTransport::hand_over(int fd) {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Blocking, for the recv() that waits under the receive time-out; every
    // other use of the descriptor passes MSG_DONTWAIT or polls first.
    const auto slice = config::kInterruptionSlice.count();
    const timeval wait{static_cast<time_t>(slice / 1000), static_cast<suseconds_t>(slice % 1000 * 1000)};
    const int flags = ::fcntl(fd, F_GETFL);
    const bool block = flags >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
                       ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        fd_ = fd;
        block_in_recv_ = block;
        connected_ = true;
    }
    state_changed_.notify_all();
}

bool SocketTransport::wait_until_connected(const Wait& wait) {
    std::unique_lock<std::mutex> lock(state_mutex_);
    while (!connected_) {
        if (wait.expired()) return false;
        state_changed_.wait_until(lock, wait.slice_end());
        if (connected_) break;
        lock.unlock();
        wait.check();
        lock.lock();
    }
    return true;
}

Transport::Status SocketTransport::send(encoding::Buffer& bytes, const Wait& wait) {
    if (lost_) return Status::lost;
    std::size_t sent = 0;
    // Whatever happens, what went out leaves the buffer and the tail stays.
    struct DropSent {
        encoding::Buffer& bytes;
        const std::size_t& sent;
        ~DropSent() { bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent)); }
    } drop_sent{bytes, sent};

    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || !would_block(errno)) {
            mark_lost();
            return Status::lost;
        }
        // Replies that arrive meanwhile are read, so that a peer which waits
        // for us to read cannot stall the write.
        pollfd waiting{fd_, POLLOUT | POLLIN, 0};
        const int ready = ::poll(&waiting, 1, poll_timeout(wait.slice_end()));
        if (ready > 0) {
            if ((waiting.revents & POLLIN) && receive_some(MSG_DONTWAIT) == Io::broken) {
                mark_lost();
                return Status::lost;
            }
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            mark_lost();
            return Status::lost;
        }
        if (wait.expired()) return Status::timed_out;
        wait.check();
    }
    return Status::ok;
}

Transport::Status SocketTransport::receive(const msgpack::object*& message, const Wait& wait) {
    for (;;) {
        if (lost_) return Status::lost;
        message = next_message();
        if (message != nullptr) return Status::ok;

        if (block_in_recv_ &&
            wait.deadline - Clock::now() >= config::kInterruptionSlice + config::kBlockingReceiveMargin) {
            switch (receive_some(0)) {
                case Io::data:
                    continue;
                case Io::nothing:
                    wait.check();
                    continue;  // the receive time-out, or a signal
                case Io::broken:
                    mark_lost();
                    return Status::lost;
            }
        }

        pollfd waiting{fd_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, poll_timeout(wait.slice_end()));
        if (ready > 0) {
            if (receive_some(MSG_DONTWAIT) == Io::broken) {
                mark_lost();
                return Status::lost;
            }
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            mark_lost();
            return Status::lost;
        }
        if (wait.expired()) return Status::timed_out;  // the connection stays usable
        wait.check();
    }
}

SocketTransport::Io SocketTransport::receive_some(int flags) {
    in_.reserve_buffer(config::kReceiveChunk);
    const ssize_t n = ::recv(fd_, in_.buffer(), in_.buffer_capacity(), flags);
    if (n > 0) {
        in_.buffer_consumed(static_cast<std::size_t>(n));
        return Io::data;
    }
    if (n < 0 && would_block(errno)) return Io::nothing;
    return Io::broken;  // 0: the peer closed; otherwise reset or another error
}

const msgpack::object* SocketTransport::next_message() {
    try {
        return reply_stream::next_message(in_);
    } catch (const std::bad_alloc&) {
        mark_lost();
        throw;
    } catch (const std::exception&) {
        // The stream cannot be resynchronised after bytes that are not MessagePack.
        mark_lost();
        throw std::runtime_error("rpc: invalid MessagePack from " + host_ + ":" + std::to_string(port_));
    }
}

void SocketTransport::mark_lost() {
    if (lost_) return;
    lost_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace

std::unique_ptr<Transport> connect_socket_transport(const std::string& host, std::uint16_t port) {
    return std::make_unique<SocketTransport>(host, port);
}

}  // namespace veskari::rpc
