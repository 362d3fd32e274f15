#pragma once
// The connections: an accept loop and one session per client, all on one
// I/O thread, so requests from every client are served one at a time.
#include "procedures.hpp"
#include "wire.hpp"

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vsim {

class RpcServer {
public:
    // allowed_uid: serve only connections from that user's processes.
    RpcServer(asio::io_context& io, Procedures& procedures, const std::string& host, unsigned short port,
              bool realtime, std::optional<std::uint32_t> allowed_uid);

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    class Session;
    void accept();
    void tick();

    Procedures& procedures_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    asio::steady_timer accept_retry_;
    bool realtime_;
    std::optional<std::uint32_t> allowed_uid_;
};

}  // namespace vsim
