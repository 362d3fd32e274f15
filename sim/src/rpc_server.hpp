#pragma once
// MessagePack-RPC over TCP: request [0, id, name, params] is answered with
// [1, id, error, result]; notifications [2, name, params] get no answer.
// Everything runs on one I/O thread, so requests from every client are
// served one at a time against the one Simulation.
#include "simulation.hpp"

#include <asio.hpp>
#include <msgpack.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vsim {

// Reply bytes of one connection; the packer writes here and a failed result
// can be cut off again.
struct OutBuffer {
    std::string data;
    void write(const char* p, std::size_t n) { data.append(p, n); }
};

class Dispatcher {
public:
    explicit Dispatcher(Simulation& sim) : sim_(sim) {}

    // Answers one decoded message, appending the reply (if any) to `out`.
    // Returns false when the message is neither a request nor a notification,
    // and the connection should be closed.
    bool handle(const msgpack::object& msg, OutBuffer& out);

    // Realtime mode: lets simulated time catch up with the wall clock.
    void catch_up_wall_clock();

private:
    void call(std::string_view name, const msgpack::object& params, OutBuffer& out);

    Simulation& sim_;
    std::mutex mutex_;  // the world is shared by every connection
    std::chrono::steady_clock::time_point last_wall_ = std::chrono::steady_clock::now();
    std::vector<unsigned char> image_;
};

class RpcServer {
public:
    RpcServer(asio::io_context& io, Dispatcher& dispatcher, const std::string& host, unsigned short port,
              bool realtime);

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    class Session;
    void accept();
    void tick();

    Dispatcher& dispatcher_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    asio::steady_timer accept_retry_;
    bool realtime_;
};

}  // namespace vsim
