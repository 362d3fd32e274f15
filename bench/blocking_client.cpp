// veskari-bench-blocking-client: the lower bound for a blocking client. It
// writes each request on the calling thread and blocks in recv() until the
// reply is whole, with the same request bytes as the module, a reused
// receive buffer and the reply decoded into plain values.
//
//   veskari-bench-blocking-client HOST PORT
//
// Reads commands from standard input, one per line: "<procedure> <count>".
// The procedure is get_drone_state, get_mission_info, set_reference_velocity
// or get_image. It makes <count> calls back to back, timed only as a whole,
// then <count> calls timed one by one, and answers with one line: the whole
// batch's nanoseconds, then those of every single call, separated by blanks.
// The harness times nothing of this process itself, so the pipe stays outside
// the figures.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "support/msgpack_bytes.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class BlockingClient {
public:
    BlockingClient(const char* host, const char* port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host, port, &hints, &found) != 0) throw std::runtime_error("resolve failed");
        for (addrinfo* a = found; a; a = a->ai_next) {
            fd_ = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) break;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
        ::freeaddrinfo(found);
        if (fd_ < 0) throw std::runtime_error("connect failed");
        const int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~BlockingClient() { ::close(fd_); }

    // One call: the result object stays valid until the next call.
    template <typename... Args>
    const msgpack::object& call(const char* name, const Args&... args) {
        out_.clear();
        msgpack::packer<msgpack::sbuffer> packer(out_);
        packer.pack_array(4);
        packer.pack(0);
        packer.pack(++id_);
        packer.pack(name);
        packer.pack_array(sizeof...(Args));
        (put(packer, args), ...);
        const char* data = out_.data();
        std::size_t left = out_.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n <= 0) throw std::runtime_error("write failed");
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        for (;;) {
            if (in_.next(reply_)) {
                const msgpack::object& message = reply_.get();
                if (message.type == msgpack::type::ARRAY && message.via.array.size == 4 &&
                    message.via.array.ptr[1].as<std::int32_t>() == id_) {
                    return message.via.array.ptr[3];
                }
                continue;
            }
            in_.reserve_buffer(64 * 1024);
            const ssize_t n = ::read(fd_, in_.buffer(), in_.buffer_capacity());
            if (n <= 0) throw std::runtime_error("read failed");
            in_.buffer_consumed(static_cast<std::size_t>(n));
        }
    }

private:
    using Packer = msgpack::packer<msgpack::sbuffer>;
    // Float arguments always go as float 32, as the module sends them
    // (msgpack-c's pack_float would write integral values as integers).
    void put(Packer&, float value) {
        const std::string bytes = veskari::testing::mp::f32(value);
        out_.write(bytes.data(), bytes.size());
    }
    void put(Packer& packer, const std::string& text) { packer.pack(text); }

    int fd_ = -1;
    std::int32_t id_ = 0;
    msgpack::sbuffer out_{256};
    msgpack::unpacker in_;
    msgpack::object_handle reply_;
};

template <std::size_t N>
void numbers(const msgpack::object& result, std::array<float, N>& into) {
    const auto& array = result.via.array;
    for (std::size_t i = 0; i < N && i < array.size; ++i) into[i] = array.ptr[i].as<float>();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    BlockingClient client(argv[1], argv[2]);
    std::array<float, 18> state{};
    std::array<float, 7> info{};
    double mission_time = 0;
    std::vector<std::uint8_t> pixels;
    volatile float sink = 0;

    std::string procedure;
    long count = 0;
    std::vector<std::int64_t> samples;
    while (std::cin >> procedure >> count) {
        samples.clear();
        samples.reserve(static_cast<std::size_t>(count) + 1);
        samples.push_back(0);
        const auto batch = Clock::now();
        for (long i = 0; i < 2 * count; ++i) {
            if (i == count) {
                samples[0] =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - batch).count();
            }
            const auto start = i < count ? Clock::time_point{} : Clock::now();
            if (procedure == "get_drone_state") {
                numbers(client.call("get_drone_state"), state);
            } else if (procedure == "get_mission_info") {
                const msgpack::object& result = client.call("get_mission_info");
                numbers(result, info);
                mission_time = result.via.array.ptr[7].as<double>();
            } else if (procedure == "set_reference_velocity") {
                client.call("set_reference_velocity", 1.0f, 2.0f, 3.0f, 0.5f);
            } else if (procedure == "get_image") {
                const msgpack::object& result = client.call("get_image", std::string("front"));
                const msgpack::object& data = result.via.array.ptr[2];
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.via.bin.ptr);
                pixels.assign(bytes, bytes + data.via.bin.size);
            } else {
                std::fprintf(stderr, "unknown procedure %s\n", procedure.c_str());
                return 2;
            }
            if (i >= count) {
                samples.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
            }
        }
        sink = state[0] + info[0] + static_cast<float>(mission_time) + (pixels.empty() ? 0.f : pixels[0]);
        std::string line;
        line.reserve(samples.size() * 8);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (i) line += ' ';
            line += std::to_string(samples[i]);
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    (void)sink;
    return 0;
}
