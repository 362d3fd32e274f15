// MessagePack-RPC server of the reference simulator: the table of the twenty
// procedures (argument kinds and handler of each), the dispatcher that checks
// a request against it and answers, and the per-connection sessions that read
// requests and write replies on the one I/O thread.
#include "rpc_server.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace vsim {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;  // one undecoded request
// A connection is served at most this many requests in a row before every
// other connection gets its turn.
constexpr int kRequestsPerTurn = 8;
// Replies a client has not read yet: past this, its connection is served no
// further request (and so read no further) until the client catches up.
constexpr std::size_t kMaxUnsent = 4 * 1024 * 1024;

// Argument kinds of the procedures.
enum class Arg { Text, Number, Int32 };

const char* arg_kind_name(Arg a) {
    switch (a) {
        case Arg::Text:
            return "a string";
        case Arg::Number:
            return "a number";
        case Arg::Int32:
            return "a 32-bit integer";
    }
    return "?";
}

bool is_text(const msgpack::object& o) {
    return o.type == msgpack::type::STR || o.type == msgpack::type::BIN;
}

std::string as_text(const msgpack::object& o) {
    if (o.type == msgpack::type::STR) return std::string(o.via.str.ptr, o.via.str.size);
    return std::string(o.via.bin.ptr, o.via.bin.size);
}

bool is_number(const msgpack::object& o) {
    return o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER ||
           o.type == msgpack::type::FLOAT32 || o.type == msgpack::type::FLOAT64;
}

double as_number(const msgpack::object& o) {
    switch (o.type) {
        case msgpack::type::POSITIVE_INTEGER:
            return static_cast<double>(o.via.u64);
        case msgpack::type::NEGATIVE_INTEGER:
            return static_cast<double>(o.via.i64);
        default:
            return o.via.f64;
    }
}

bool is_int32(const msgpack::object& o) {
    if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64 <= 2147483647ull;
    if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64 >= -2147483648ll;
    return false;
}

// Where a procedure's handler writes: the packer and its buffer, plus a
// scratch buffer for pictures that lives as long as the dispatcher.
struct Reply {
    msgpack::packer<OutBuffer>& pk;
    OutBuffer& out;
    std::vector<unsigned char>& image;
};

using Handler = void (*)(Simulation&, const msgpack::object* args, Reply&);

void pack_names(msgpack::packer<OutBuffer>& pk, const std::vector<std::string>& names) {
    pk.pack_array(static_cast<std::uint32_t>(names.size()));
    for (const auto& n : names) pk.pack(n);
}

// Strings and binaries are read where they lie in the receive buffer; every
// message is answered before its buffer can go.
bool reference_in_place(msgpack::type::object_type, std::size_t, void*) { return true; }

// Always the float 32 / float 64 encodings: the library's packer would turn
// whole numbers into integers.
void pack_f32(OutBuffer& out, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    char b[5] = {static_cast<char>(0xca), static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                 static_cast<char>(bits >> 8), static_cast<char>(bits)};
    out.write(b, 5);
}

void pack_f64(OutBuffer& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char b[9];
    b[0] = static_cast<char>(0xcb);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    out.write(b, 9);
}

std::array<double, 4> four(const msgpack::object* a) {
    return {{as_number(a[0]), as_number(a[1]), as_number(a[2]), as_number(a[3])}};
}

std::int32_t as_int32(const msgpack::object& o) {
    return static_cast<std::int32_t>(
        o.type == msgpack::type::POSITIVE_INTEGER ? static_cast<std::int64_t>(o.via.u64) : o.via.i64);
}

template <Mode M>
void set_point(Simulation& sim, const msgpack::object* a, Reply& r) {
    sim.set_setpoint(M, four(a));
    r.pk.pack_nil();
}

struct Procedure {
    std::vector<Arg> args;
    Handler run;
};

// The one list of the procedures. Each handler finishes its work before it
// packs, so a refusal (a thrown SimError) leaves no partial result behind.
const std::unordered_map<std::string_view, Procedure>& catalogue() {
    using A = const msgpack::object*;
    static const std::unordered_map<std::string_view, Procedure> table = {
        {"get_available_worlds",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.world_names()); }}},
        {"get_current_world", {{}, [](Simulation& sim, A, Reply& r) { r.pk.pack(sim.current_world()); }}},
        {"load_world",
         {{Arg::Text},
          [](Simulation& sim, A a, Reply& r) {
              bool ok = sim.load_world(as_text(a[0]));
              r.pk.pack(ok);
          }}},
        {"get_procedural_locations",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.procedural_locations()); }}},
        {"set_procedural_location",
         {{Arg::Text, Arg::Number, Arg::Int32},
          [](Simulation& sim, A a, Reply& r) {
              sim.set_procedural_location(as_text(a[0]), as_number(a[1]), as_int32(a[2]));
              r.pk.pack_nil();
          }}},
        {"get_available_missions",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.mission_names()); }}},
        {"load_mission",
         {{Arg::Text},
          [](Simulation& sim, A a, Reply& r) {
              bool ok = sim.load_mission(as_text(a[0]));
              r.pk.pack(ok);
          }}},
        {"get_mission_info",
         {{},
          [](Simulation& sim, A, Reply& r) {
              auto info = sim.mission_info();
              r.pk.pack_array(8);
              for (int i = 0; i < 7; ++i) pack_f32(r.out, static_cast<float>(info[i]));
              pack_f64(r.out, info[7]);
          }}},
        {"start_mission",
         {{},
          [](Simulation& sim, A, Reply& r) {
              sim.start_mission();
              r.pk.pack_nil();
          }}},
        {"get_mission_state",
         {{}, [](Simulation& sim, A, Reply& r) { r.pk.pack(sim.poll_mission_state()); }}},
        {"get_metric_results", {{}, [](Simulation& sim, A, Reply& r) { r.pk.pack(sim.metric_results()); }}},
        {"cancel_task",
         {{},
          [](Simulation& sim, A, Reply& r) {
              sim.cancel();
              r.pk.pack_nil();
          }}},
        {"get_camera_names",
         {{}, [](Simulation& sim, A, Reply& r) { pack_names(r.pk, sim.camera_names()); }}},
        {"get_image",
         {{Arg::Text},
          [](Simulation& sim, A a, Reply& r) {
              auto wh = sim.image(as_text(a[0]), r.image);
              auto size = static_cast<std::uint32_t>(r.image.size());
              r.pk.pack_array(3);
              r.pk.pack(wh.first);
              r.pk.pack(wh.second);
              r.pk.pack_bin(size);
              r.pk.pack_bin_body(reinterpret_cast<const char*>(r.image.data()), size);
          }}},
        {"get_drone_state",
         {{},
          [](Simulation& sim, A, Reply& r) {
              auto s = sim.drone_state();
              r.pk.pack_array(18);
              for (float v : s) pack_f32(r.out, v);
          }}},
        {"set_reference_thrust",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Throttle>}},
        {"set_reference_rate",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Rate>}},
        {"set_reference_attitude",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Attitude>}},
        {"set_reference_velocity",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Velocity>}},
        {"set_reference_position",
         {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}, &set_point<Mode::Position>}},
    };
    return table;
}

std::string_view text_view(const msgpack::object& o) {
    if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
    return {o.via.bin.ptr, o.via.bin.size};
}

}  // namespace

void Dispatcher::catch_up_wall_clock() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last_wall_).count();
    last_wall_ = now;
    sim_.advance_wall(elapsed);
}

void Dispatcher::call(std::string_view name, const msgpack::object& params, OutBuffer& out) {
    auto it = catalogue().find(name);
    if (it == catalogue().end()) throw SimError("unknown procedure " + quote_name(name));
    const auto& kinds = it->second.args;
    if (params.via.array.size != kinds.size())
        throw SimError(quote_name(name) + " takes " + std::to_string(kinds.size()) + " argument(s), got " +
                       std::to_string(params.via.array.size));
    const msgpack::object* a = params.via.array.ptr;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        bool ok = kinds[i] == Arg::Text     ? is_text(a[i])
                  : kinds[i] == Arg::Number ? is_number(a[i])
                                            : is_int32(a[i]);
        if (!ok)
            throw SimError("argument " + std::to_string(i + 1) + " of " + quote_name(name) + " must be " +
                           arg_kind_name(kinds[i]));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    msgpack::packer<OutBuffer> pk(out);
    Reply reply{pk, out, image_};
    it->second.run(sim_, a, reply);
}

bool Dispatcher::handle(const msgpack::object& msg, OutBuffer& out) {
    if (msg.type != msgpack::type::ARRAY || msg.via.array.size < 3) return false;
    const msgpack::object* m = msg.via.array.ptr;
    if (m[0].type != msgpack::type::POSITIVE_INTEGER) return false;

    if (m[0].via.u64 == 2 && msg.via.array.size == 3) {
        // Notification: carried out, never answered.
        if (!is_text(m[1]) || m[2].type != msgpack::type::ARRAY) return true;
        OutBuffer scratch;
        try {
            call(text_view(m[1]), m[2], scratch);
        } catch (const std::exception&) {
        }
        return true;
    }
    if (m[0].via.u64 != 0 || msg.via.array.size != 4) return false;
    const msgpack::object& id = m[1];
    if (id.type != msgpack::type::POSITIVE_INTEGER && id.type != msgpack::type::NEGATIVE_INTEGER)
        return false;

    msgpack::packer<OutBuffer> pk(out);
    pk.pack_array(4);
    pk.pack(1);
    pk.pack(id);
    std::size_t mark = out.data.size();
    std::string error;
    if (!is_text(m[2])) {
        error = "procedure name must be a string";
    } else if (m[3].type != msgpack::type::ARRAY) {
        error = "parameters must be an array";
    } else {
        try {
            pk.pack_nil();
            call(text_view(m[2]), m[3], out);
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "request refused";
        }
    }
    out.data.resize(mark);
    pk.pack(error);
    pk.pack_nil();
    return true;
}

class RpcServer::Session : public std::enable_shared_from_this<RpcServer::Session> {
public:
    Session(asio::ip::tcp::socket socket, Dispatcher& d, bool realtime)
        : socket_(std::move(socket)),
          dispatcher_(d),
          realtime_(realtime),
          unpacker_(&reference_in_place, nullptr, kReadChunk,
                    msgpack::unpack_limit(4096, 256, kMaxMessage, kMaxMessage, kMaxMessage, 16)) {}

    void start() {
        asio::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        read();
    }

private:
    void read() {
        unpacker_.reserve_buffer(kReadChunk);
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(unpacker_.buffer(), unpacker_.buffer_capacity()),
                                [this, self](const asio::error_code& ec, std::size_t n) {
                                    if (ec) return close();
                                    unpacker_.buffer_consumed(n);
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
            msgpack::object_handle oh;
            for (int served = 0; served < kRequestsPerTurn; ++served) {
                if (pending_.data.size() >= kMaxUnsent) {
                    paused_ = true;
                    return flush();
                }
                if (!unpacker_.next(oh)) {
                    if (unpacker_.nonparsed_size() > kMaxMessage) return close();
                    flush();
                    return read();
                }
                if (realtime_) dispatcher_.catch_up_wall_clock();
                if (!dispatcher_.handle(oh.get(), pending_)) return close();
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
    Dispatcher& dispatcher_;
    bool realtime_;
    msgpack::unpacker unpacker_;
    OutBuffer pending_;
    std::string sending_;
    bool writing_ = false;
    bool paused_ = false;
};

RpcServer::RpcServer(asio::io_context& io, Dispatcher& dispatcher, const std::string& host,
                     unsigned short port, bool realtime)
    : dispatcher_(dispatcher), acceptor_(io), timer_(io), accept_retry_(io), realtime_(realtime) {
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
            std::make_shared<Session>(std::move(socket), dispatcher_, realtime_)->start();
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
    dispatcher_.catch_up_wall_clock();
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tick();
    });
}

}  // namespace vsim
