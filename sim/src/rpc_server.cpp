#include "rpc_server.hpp"

#include "peer_check.hpp"

#include <chrono>
#include <memory>

namespace vsim {
namespace {

// A connection is served at most this many requests in a row before every
// other connection gets its turn.
constexpr int kRequestsPerTurn = 8;
// Replies a client has not read yet: past this, its connection is served no
// further request (and so read no further) until the client catches up.
constexpr std::size_t kMaxUnsent = 4 * 1024 * 1024;

}  // namespace

class RpcServer::Session : public std::enable_shared_from_this<RpcServer::Session> {
public:
    Session(asio::ip::tcp::socket socket, Procedures& procedures, bool realtime)
        : socket_(std::move(socket)), procedures_(procedures), realtime_(realtime) {}

    void start() {
        asio::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        read();
    }

private:
    void read() {
        char* into = reader_.buffer();
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(into, reader_.capacity()),
                                [this, self](const asio::error_code& ec, std::size_t n) {
                                    if (ec) return close();
                                    reader_.consumed(n);
                                    serve();
                                });
    }

    // Answers the complete requests in the buffer, a few at a time: after
    // kRequestsPerTurn it queues itself behind every other connection's
    // ready work, so a client that pipelines thousands of requests delays
    // the others by a handful. It reads again only once the buffer holds no
    // complete request, and stops altogether while kMaxUnsent of replies wait
    // for the client to read them; the finished write resumes it.
    void serve() {
        if (!socket_.is_open()) return;
        try {
            msgpack::object message;
            for (int served = 0; served < kRequestsPerTurn; ++served) {
                if (pending_.data.size() >= kMaxUnsent) {
                    paused_ = true;
                    return flush();
                }
                switch (reader_.next(message)) {
                    case wire::Reader::Next::TooLarge:
                        return close();
                    case wire::Reader::Next::NeedMore:
                        flush();
                        return read();
                    case wire::Reader::Next::Message:
                        break;
                }
                if (realtime_) procedures_.catch_up_wall_clock();
                if (!wire::answer(message, pending_, procedures_)) return close();
            }
        } catch (const std::exception&) {
            return close();  // undecodable bytes: nothing sensible to answer
        }
        flush();
        auto self = shared_from_this();
        asio::post(socket_.get_executor(), [this, self] { serve(); });
    }

    void flush() {
        if (writing_ || pending_.data.empty() || !socket_.is_open()) return;
        writing_ = true;
        sending_.swap(pending_.data);
        pending_.data.clear();
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(sending_),
                          [this, self](const asio::error_code& ec, std::size_t) {
                              writing_ = false;
                              sending_.clear();
                              if (ec) return close();
                              flush();
                              if (paused_ && pending_.data.size() < kMaxUnsent) {
                                  paused_ = false;
                                  serve();
                              }
                          });
    }

    void close() {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    asio::ip::tcp::socket socket_;
    Procedures& procedures_;
    bool realtime_;
    wire::Reader reader_;
    wire::OutBuffer pending_;
    std::string sending_;
    bool writing_ = false;
    bool paused_ = false;
};

RpcServer::RpcServer(asio::io_context& io, Procedures& procedures, const std::string& host,
                     unsigned short port, bool realtime, std::optional<std::uint32_t> allowed_uid)
    : procedures_(procedures),
      acceptor_(io),
      timer_(io),
      accept_retry_(io),
      realtime_(realtime),
      allowed_uid_(allowed_uid) {
    asio::ip::tcp::resolver resolver(io);
    auto results =
        resolver.resolve(host, std::to_string(port),
                         asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service);
    asio::ip::tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    accept();
    if (realtime_) tick();
}

void RpcServer::accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (!ec) {
            // Checked before a single byte is read: a refused peer is
            // closed with its requests unread.
            if (!allowed_uid_ || peer_is_allowed(socket, *allowed_uid_))
                std::make_shared<Session>(std::move(socket), procedures_, realtime_)->start();
            return accept();
        }
        // Out of descriptors or similar: back off instead of spinning.
        accept_retry_.expires_after(std::chrono::milliseconds(100));
        accept_retry_.async_wait([this](const asio::error_code& e) {
            if (!e) accept();
        });
    });
}

void RpcServer::tick() {
    // Keeps a realtime flight going between requests.
    procedures_.catch_up_wall_clock();
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tick();
    });
}

}  // namespace vsim
