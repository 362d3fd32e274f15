/*
 * Plays the server side of MessagePack-RPC over loopback TCP for tests. One thread runs a poll
 * loop that accepts connections, cuts whole messages out of each byte stream, records them and
 * carries out the Action the current handler returns. Test threads share the handler, the flags
 * and the log with that loop under one mutex, and a byte written to a pipe makes a blocked poll
 * return so that changed flags are seen. The remaining helpers give clients a port that refuses
 * connects, one that leaves them pending, or a silent connection.
 */
#include "support/fake_simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/msgpack_bytes.hpp"

namespace veskari::testing {
namespace {

// Takes its error code from errno, so it describes whichever system call failed last.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Binds to port 0 so that the kernel picks a free port, then reads the choice back with
// getsockname into `port`. The caller owns the returned descriptor.
int listen_on_loopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd, backlog) != 0) fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Loops because send may accept only part of the bytes; `sent` marks where the next attempt
// continues.
void write_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error; without it SIGPIPE
        // would by default end the whole test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away; nothing to do about it
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Fills in id and method only for an array of four elements, the shape of a MessagePack-RPC
// request. For anything else id stays -1 and method stays empty, but the raw bytes and the message
// are still kept.
Request make_request(std::string raw, std::shared_ptr<msgpack::object_handle> message) {
    Request request;
    request.raw = std::move(raw);
    const msgpack::object& object = message->get();
    if (object.type == msgpack::type::ARRAY && object.via.array.size == 4) {
        const msgpack::object& id = object.via.array.ptr[1];
        // msgpack-c stores non-negative integers in u64 and negative ones in i64, so the type
        // decides which union member may be read.
        if (id.type == msgpack::type::POSITIVE_INTEGER) request.id = static_cast<std::int64_t>(id.via.u64);
        if (id.type == msgpack::type::NEGATIVE_INTEGER) request.id = id.via.i64;
        const msgpack::object& name = object.via.array.ptr[2];
        if (name.type == msgpack::type::STR) request.method.assign(name.via.str.ptr, name.via.str.size);
    }
    request.message = std::move(message);
    return request;
}

Action reply(const Request& request, const std::string& result) {
    return send_bytes(mp::response(request.id, result));
}
Action reply_error(const Request& request, const std::string& error) {
    return send_bytes(mp::error_response(request.id, error));
}
// A default Action writes nothing and keeps the connection open, which leaves the client waiting
// for its answer.
Action no_reply() { return Action{}; }
Action send_bytes(std::string bytes) {
    Action action;
    action.writes.push_back(std::move(bytes));
    return action;
}
Action close_connection() {
    Action action;
    action.then = Action::Then::close;
    return action;
}
Action reset_connection() {
    Action action;
    action.then = Action::Then::reset;
    return action;
}

// One accepted connection, used by the serving thread alone. The unpacker finds where messages end
// and `pending` keeps their raw bytes, so both must be fed the same bytes for the offsets to
// agree. The descriptor is closed by serve(), not by this struct.
struct FakeSimulator::Peer {
    explicit Peer(int socket) : fd(socket) {}
    int fd;
    msgpack::unpacker unpacker;     // built in place: a moved unpacker keeps pointers into the old one
    std::size_t message_start = 0;  // offset in `pending` where the current request began
    std::string pending;            // bytes of requests not yet complete
};

FakeSimulator::FakeSimulator()
    : FakeSimulator([](const Request& request) { return reply(request, mp::nil()); }) {}

FakeSimulator::FakeSimulator(Handler handler, Options options)
    : options_(options), handler_(std::move(handler)), accept_paused_(options.accept_paused) {
    // The listener and the pipe must exist before the thread starts, because serve() uses both.
    // Clients can connect as soon as the constructor returns: the backlog holds them until they
    // are accepted.
    listen_fd_ = listen_on_loopback(options_.backlog, port_);
    // Non-blocking, so that the loop emptying the pipe stops when nothing is left and wake()
    // cannot hang on a full pipe.
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    thread_ = std::thread([this] { serve(); });
}

// The flag is set before the wake-up so that the loop finds it, and the join comes before the
// closes so that the thread never polls a closed descriptor.
FakeSimulator::~FakeSimulator() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void FakeSimulator::wake() {
    const char byte = 0;
    // A full pipe makes this write fail, which does no harm: the bytes already in it will wake the
    // poll.
    [[maybe_unused]] ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
}

// Needs no wake(), since serve() fetches the handler anew for each request. A call already running
// finishes with the old one.
void FakeSimulator::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void FakeSimulator::resume_accept() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accept_paused_ = false;
    }
    wake();
}

// Takes effect at the loop's next round, so a round already under way may still read and answer
// requests after this returns.
void FakeSimulator::pause_reading() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_paused_ = true;
    }
    wake();
}

void FakeSimulator::resume_reading() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_paused_ = false;
    }
    wake();
}

std::vector<Request> FakeSimulator::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::int64_t> FakeSimulator::request_ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int64_t> ids;
    for (const auto& request : requests_) ids.push_back(request.id);
    return ids;
}

int FakeSimulator::connections_accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

// Counts all requests since construction, not since the call. A request is recorded before its
// handler runs, so true does not mean that it has been answered.
bool FakeSimulator::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Handlers, delays and writes all run on this one thread, so a slow Action holds up the other
// connections too.
void FakeSimulator::serve() {
    std::vector<std::unique_ptr<Peer>> peers;
    auto drop = [&](std::size_t index, Action::Then how) {
        if (how == Action::Then::reset) {
            // Lingering with a time of zero makes close() discard unsent data and send RST instead
            // of FIN.
            const linger abort_now{1, 0};
            ::setsockopt(peers[index]->fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        }
        ::close(peers[index]->fd);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
    };

    for (;;) {
        bool paused;
        bool reading;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            paused = accept_paused_;
            reading = !reading_paused_;
        }
        // Slot 0 is the wake pipe, slot 1 the listener, and slot i + 2 belongs to peers[i]. Poll
        // ignores a descriptor of -1, so pausing keeps this layout intact.
        std::vector<pollfd> fds;
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        fds.push_back({paused ? -1 : listen_fd_, POLLIN, 0});
        for (const auto& peer : peers) fds.push_back({reading ? peer->fd : -1, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Left unread, the bytes would make every later poll return at once.
        if (fds[0].revents) {
            char drain[64];
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The new peer has no slot in `fds` yet; the loop below runs over `fds`, so it is
                // first read in the next round.
                peers.push_back(std::make_unique<Peer>(fd));
                std::lock_guard<std::mutex> lock(mutex_);
                ++accepted_;
            }
        }
        // Peers are visited from the back so that dropping one keeps the
        // indices of those not yet visited.
        for (std::size_t i = fds.size() - 1; i >= 2; --i) {
            if (!fds[i].revents) continue;
            const std::size_t index = i - 2;
            Peer& peer = *peers[index];
            char chunk[64 * 1024];
            const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, 0);
            // Zero means that the client has closed its side; a negative result is handled the
            // same way.
            if (n <= 0) {
                drop(index, Action::Then::close);
                continue;
            }
            peer.pending.append(chunk, static_cast<std::size_t>(n));
            peer.unpacker.reserve_buffer(static_cast<std::size_t>(n));
            std::memcpy(peer.unpacker.buffer(), chunk, static_cast<std::size_t>(n));
            peer.unpacker.buffer_consumed(static_cast<std::size_t>(n));

            Action::Then then = Action::Then::keep_open;
            auto handle = std::make_shared<msgpack::object_handle>();
            // Once an Action ends the connection, requests still in the buffer are neither
            // recorded nor handled.
            while (then == Action::Then::keep_open && peer.unpacker.next(*handle)) {
                // What was received minus what is still unparsed is the offset just past this
                // message. With 30 bytes pending, 10 unparsed and message_start at 5, `end` is 20
                // and the raw request is bytes 5 to 19.
                const std::size_t end = peer.pending.size() - peer.unpacker.nonparsed_size();
                Request request = make_request(
                    peer.pending.substr(peer.message_start, end - peer.message_start), std::move(handle));
                peer.message_start = end;
                handle = std::make_shared<msgpack::object_handle>();

                // The handler is copied under the lock but called outside it, so it may itself
                // call set_handler() or requests() without deadlocking.
                Handler handler;
                std::size_t index;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(std::move(request));
                    index = requests_.size() - 1;
                    handler = handler_;
                }
                // Only this thread changes requests_, so reading it unlocked is safe.
                const Request& recorded = requests_[index];
                changed_.notify_all();
                Action action;
                try {
                    action = handler(recorded);
                } catch (const std::exception& e) {
                    // A broken script must not take the process down: say so, send nothing.
                    std::fprintf(stderr, "fake simulator: handler threw: %s\n", e.what());
                }
                std::this_thread::sleep_for(action.delay);
                for (std::size_t w = 0; w < action.writes.size(); ++w) {
                    if (w > 0) std::this_thread::sleep_for(action.gap);
                    write_all(peer.fd, action.writes[w]);
                }
                then = action.then;
            }
            // Cleared only when no partial request is left over; otherwise message_start keeps
            // marking where that request begins.
            if (peer.message_start == peer.pending.size()) {
                peer.pending.clear();
                peer.message_start = 0;
            }
            // Has to be the last step for this peer, because drop() destroys the object that
            // `peer` refers to.
            if (then != Action::Then::keep_open) drop(index, then);
        }
    }
    for (const auto& peer : peers) ::close(peer->fd);
}

std::uint16_t unused_port() {
    std::uint16_t port = 0;
    const int fd = listen_on_loopback(1, port);
    ::close(fd);  // nothing listens there any more; nothing else binds it this soon
    return port;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A constructor that throws gets no destructor call, so the socket must be closed here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fail("connect");
    }
}

RawConnection::~RawConnection() { ::close(fd_); }

Blackhole::Blackhole() {
    // With a backlog of 0 the queue holds one connection; the filler takes
    // it, and the kernel drops the SYNs of every later connect.
    listen_fd_ = listen_on_loopback(0, port_);
    filler_ = std::make_unique<RawConnection>(port_);
}

Blackhole::~Blackhole() {
    filler_.reset();
    ::close(listen_fd_);
}

// The directory has one entry per thread, besides the dot entries skipped here. The result is 0 if
// it cannot be opened.
int thread_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

}  // namespace veskari::testing
