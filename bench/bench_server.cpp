// veskari-bench-server: a MessagePack-RPC server that answers every procedure
// at once with a canned reply, so that what a benchmark measures is the client.
//
//   veskari-bench-server [--port P] [--ticks N]
//
// Listens on 127.0.0.1 (port 0 by default: the kernel picks one) and prints
// "port <P>" on standard output once it accepts connections. One thread
// serves every connection (epoll), so all the clients compared in one run
// meet the same server thread; TCP_NODELAY.
//
// Replies: 18 float 32 for get_drone_state, 7 float 32 and a float 64 for
// get_mission_info, [640, 480, bin of 921600 bytes] for get_image, nil for the
// set_reference_* procedures, and what a benchmark run needs for the rest.
// get_mission_state answers 0 for the first N polls after each start_mission
// of that connection and 5 afterwards, so a run's trial ticks N times (0
// before any start_mission).
//
// Procedures of the bench itself:
//   bench_set_ticks [N]  sets N for every connection (N also from --ticks);
//   bench_take_gaps []   returns [after_info, after_state] and clears them:
//                        for every request of a running mission, the time in
//                        ns from the reply to the previous request (just
//                        before it is sent) to its arrival, split by whether that previous request was
//                        get_mission_info or get_mission_state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <msgpack.hpp>

#include "support/msgpack_bytes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

std::int64_t g_ticks = 0;

std::vector<std::int64_t> g_after_info;
std::vector<std::int64_t> g_after_state;

using Packer = msgpack::packer<msgpack::sbuffer>;

template <typename Fill>
Bytes packed(Fill fill) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    fill(packer, buffer);
    return Bytes(buffer.data(), buffer.size());
}

// Always float 32: msgpack-c's pack_float writes integral values as integers.
void pack_f32(msgpack::sbuffer& buffer, float value) {
    const std::string bytes = veskari::testing::mp::f32(value);
    buffer.write(bytes.data(), bytes.size());
}

struct Canned {
    std::unordered_map<std::string, Bytes> results;
    Bytes nil;
    Bytes state_running;
    Bytes state_completed;
    Bytes unknown;

    Canned() {
        nil = packed([](Packer& p, msgpack::sbuffer&) { p.pack_nil(); });
        state_running = packed([](Packer& p, msgpack::sbuffer&) { p.pack(0); });
        state_completed = packed([](Packer& p, msgpack::sbuffer&) { p.pack(5); });
        unknown = packed([](Packer& p, msgpack::sbuffer&) { p.pack(std::string("unknown procedure")); });
        auto names = [](const char* name) {
            return packed([name](Packer& p, msgpack::sbuffer&) {
                p.pack_array(1);
                p.pack(std::string(name));
            });
        };
        results["get_available_worlds"] = names("BenchWorld");
        results["get_current_world"] =
            packed([](Packer& p, msgpack::sbuffer&) { p.pack(std::string("BenchWorld")); });
        results["load_world"] = packed([](Packer& p, msgpack::sbuffer&) { p.pack(true); });
        results["get_procedural_locations"] = names("BenchLocation");
        results["get_available_missions"] = names("BenchMission");
        results["load_mission"] = packed([](Packer& p, msgpack::sbuffer&) { p.pack(true); });
        results["get_metric_results"] =
            packed([](Packer& p, msgpack::sbuffer&) { p.pack(std::string("{}")); });
        results["get_camera_names"] = names("front");
        results["get_mission_info"] = packed([](Packer& p, msgpack::sbuffer& b) {
            p.pack_array(8);
            for (int i = 0; i < 7; ++i) pack_f32(b, 0.5f * static_cast<float>(i) + 0.125f);
            p.pack_double(12.25);
        });
        results["get_drone_state"] = packed([](Packer& p, msgpack::sbuffer& b) {
            p.pack_array(18);
            for (int i = 0; i < 18; ++i) pack_f32(b, 0.25f * static_cast<float>(i) + 0.125f);
        });
        results["get_image"] = packed([](Packer& p, msgpack::sbuffer&) {
            constexpr std::uint32_t width = 640, height = 480, size = width * height * 3;
            std::vector<char> pixels(size);
            for (std::uint32_t i = 0; i < size; ++i) pixels[i] = static_cast<char>(i * 7u);
            p.pack_array(3);
            p.pack(width);
            p.pack(height);
            p.pack_bin(size);
            p.pack_bin_body(pixels.data(), size);
        });
        for (const char* name : {"set_procedural_location", "start_mission", "cancel_task",
                                 "set_reference_thrust", "set_reference_rate", "set_reference_attitude",
                                 "set_reference_velocity", "set_reference_position", "bench_set_ticks"}) {
            results[name] = nil;
        }
    }
};

const Canned& canned() {
    static const Canned instance;
    return instance;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The response frame around a result (or an error) that is already packed.
void frame(Bytes& out, const msgpack::object& msgid, const Bytes* error, const Bytes& result) {
    msgpack::sbuffer head;
    Packer p(head);
    p.pack_array(4);
    p.pack(1);
    p.pack(msgid);
    out.assign(head.data(), head.size());
    out += error ? *error : canned().nil;
    out += result;
}

// One connection's state. Everything runs on the server's one thread.
struct Session {
    explicit Session(int socket) : fd(socket) { out.reserve(1 << 20); }
    ~Session() { ::close(fd); }

    // Reads what has arrived and answers every whole request in it. False
    // when the peer has gone.
    bool on_readable();

    int fd;
    msgpack::unpacker in;
    Bytes out;
    bool running = false;    // between start_mission and the first state 5
    bool ended = false;      // a started mission has answered 5
    std::int64_t polls = 0;  // get_mission_state calls since start_mission
    enum class Last { other, info, state } last = Last::other;
    Clock::time_point replied{};
};

bool Session::on_readable() {
    const Canned& replies = canned();
    in.reserve_buffer(64 * 1024);
    const ssize_t n = ::recv(fd, in.buffer(), in.buffer_capacity(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    const auto arrived = Clock::now();
    in.buffer_consumed(static_cast<std::size_t>(n));
    msgpack::object_handle handle;
    while (in.next(handle)) {
        const msgpack::object& request = handle.get();
        if (request.type != msgpack::type::ARRAY || request.via.array.size != 4) continue;
        const msgpack::object* items = request.via.array.ptr;
        if (items[2].type != msgpack::type::STR) continue;
        const std::string name(items[2].via.str.ptr, items[2].via.str.size);

        if (running && last != Last::other) {
            const std::int64_t gap =
                std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - replied).count();
            (last == Last::info ? g_after_info : g_after_state).push_back(gap);
        }

        if (name == "get_mission_state") {
            bool completed = ended;
            if (running && ++polls > g_ticks) {
                running = false;
                ended = completed = true;
            }
            frame(out, items[1], nullptr, completed ? replies.state_completed : replies.state_running);
            last = running ? Last::state : Last::other;
        } else if (name == "bench_take_gaps") {
            frame(out, items[1], nullptr, packed([](Packer& p, msgpack::sbuffer&) {
                      p.pack_array(2);
                      p.pack(g_after_info);
                      p.pack(g_after_state);
                  }));
            g_after_info.clear();
            g_after_state.clear();
            last = Last::other;
        } else {
            if (name == "start_mission") {
                running = true;
                ended = false;
                polls = 0;
            } else if (name == "bench_set_ticks" && items[3].type == msgpack::type::ARRAY &&
                       items[3].via.array.size == 1 &&
                       items[3].via.array.ptr[0].type == msgpack::type::POSITIVE_INTEGER) {
                g_ticks = static_cast<std::int64_t>(items[3].via.array.ptr[0].via.u64);
            }
            const auto found = replies.results.find(name);
            if (found == replies.results.end()) {
                frame(out, items[1], &replies.unknown, replies.nil);
            } else {
                frame(out, items[1], nullptr, found->second);
            }
            last = (running && name == "get_mission_info") ? Last::info : Last::other;
        }
        // Taken before the send: on a shared core the client may run its whole
        // next step before send() returns here.
        replied = Clock::now();
        // The socket blocks on writes: a client reads its reply before it
        // sends anything else, so this never waits on another client.
        if (!write_all(fd, out.data(), out.size())) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--ticks") == 0) {
            g_ticks = std::atoll(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--port P] [--ticks N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    canned();

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("veskari-bench-server: bind/listen");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    const int poller = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the listener
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, std::unique_ptr<Session>> sessions;
    epoll_event ready[64];
    for (;;) {
        const int count = ::epoll_wait(poller, ready, 64, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            std::perror("veskari-bench-server: epoll_wait");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            auto* session = static_cast<Session*>(ready[i].data.ptr);
            if (session == nullptr) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) continue;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                auto added = std::make_unique<Session>(fd);
                event.events = EPOLLIN;
                event.data.ptr = added.get();
                ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
                sessions.emplace(fd, std::move(added));
            } else if (!session->on_readable()) {
                ::epoll_ctl(poller, EPOLL_CTL_DEL, session->fd, nullptr);
                sessions.erase(session->fd);
            }
        }
    }
}
