#include "rpc_server.hpp"

#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <unordered_map>

namespace vsim {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;    // one undecoded request
constexpr std::size_t kMaxBacklog = 64 * 1024 * 1024;    // replies the client has not read

// Argument kinds of the procedures.
enum class Arg { Text, Number, Int32 };

const char* arg_kind_name(Arg a) {
    switch (a) {
    case Arg::Text: return "a string";
    case Arg::Number: return "a number";
    case Arg::Int32: return "a 32-bit integer";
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
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(o.via.i64);
    default: return o.via.f64;
    }
}

bool is_int32(const msgpack::object& o) {
    if (o.type == msgpack::type::POSITIVE_INTEGER) return o.via.u64 <= 2147483647ull;
    if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64 >= -2147483648ll;
    return false;
}

struct Procedure {
    std::vector<Arg> args;
};

const std::unordered_map<std::string, Procedure>& catalogue() {
    static const std::unordered_map<std::string, Procedure> table = {
        {"get_available_worlds", {{}}},
        {"get_current_world", {{}}},
        {"load_world", {{Arg::Text}}},
        {"get_procedural_locations", {{}}},
        {"set_procedural_location", {{Arg::Text, Arg::Number, Arg::Int32}}},
        {"get_available_missions", {{}}},
        {"load_mission", {{Arg::Text}}},
        {"get_mission_info", {{}}},
        {"start_mission", {{}}},
        {"get_mission_state", {{}}},
        {"get_metric_results", {{}}},
        {"cancel_task", {{}}},
        {"get_camera_names", {{}}},
        {"get_image", {{Arg::Text}}},
        {"get_drone_state", {{}}},
        {"set_reference_thrust", {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}}},
        {"set_reference_rate", {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}}},
        {"set_reference_attitude", {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}}},
        {"set_reference_velocity", {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}}},
        {"set_reference_position", {{Arg::Number, Arg::Number, Arg::Number, Arg::Number}}},
    };
    return table;
}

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

}  // namespace

void Dispatcher::catch_up_wall_clock() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last_wall_).count();
    last_wall_ = now;
    sim_.advance_wall(elapsed);
}

void Dispatcher::call(const std::string& name, const msgpack::object& params, OutBuffer& out) {
    msgpack::packer<OutBuffer> pk(out);
    auto it = catalogue().find(name);
    if (it == catalogue().end()) throw SimError("unknown procedure '" + name + "'");
    const auto& kinds = it->second.args;
    if (params.via.array.size != kinds.size())
        throw SimError("'" + name + "' takes " + std::to_string(kinds.size()) + " argument(s), got " +
                       std::to_string(params.via.array.size));
    const msgpack::object* a = params.via.array.ptr;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        bool ok = kinds[i] == Arg::Text ? is_text(a[i]) : kinds[i] == Arg::Number ? is_number(a[i]) : is_int32(a[i]);
        if (!ok)
            throw SimError("argument " + std::to_string(i + 1) + " of '" + name + "' must be " +
                           arg_kind_name(kinds[i]));
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // Every branch finishes its work before it packs, so a refusal leaves no
    // partial result behind.
    if (name == "get_available_worlds") {
        pack_names(pk, sim_.world_names());
    } else if (name == "get_current_world") {
        pk.pack(sim_.current_world());
    } else if (name == "load_world") {
        bool ok = sim_.load_world(as_text(a[0]));
        pk.pack(ok);
    } else if (name == "get_procedural_locations") {
        pack_names(pk, sim_.procedural_locations());
    } else if (name == "set_procedural_location") {
        sim_.set_procedural_location(as_text(a[0]), as_number(a[1]),
                                     static_cast<std::int32_t>(a[2].type == msgpack::type::POSITIVE_INTEGER
                                                                   ? static_cast<std::int64_t>(a[2].via.u64)
                                                                   : a[2].via.i64));
        pk.pack_nil();
    } else if (name == "get_available_missions") {
        pack_names(pk, sim_.mission_names());
    } else if (name == "load_mission") {
        bool ok = sim_.load_mission(as_text(a[0]));
        pk.pack(ok);
    } else if (name == "get_mission_info") {
        auto info = sim_.mission_info();
        pk.pack_array(8);
        for (int i = 0; i < 7; ++i) pack_f32(out, static_cast<float>(info[i]));
        pack_f64(out, info[7]);
    } else if (name == "start_mission") {
        sim_.start_mission();
        pk.pack_nil();
    } else if (name == "get_mission_state") {
        pk.pack(sim_.poll_mission_state());
    } else if (name == "get_metric_results") {
        pk.pack(sim_.metric_results());
    } else if (name == "cancel_task") {
        sim_.cancel();
        pk.pack_nil();
    } else if (name == "get_camera_names") {
        pack_names(pk, sim_.camera_names());
    } else if (name == "get_image") {
        auto wh = sim_.image(as_text(a[0]), image_);
        pk.pack_array(3);
        pk.pack(wh.first);
        pk.pack(wh.second);
        pk.pack_bin(static_cast<std::uint32_t>(image_.size()));
        pk.pack_bin_body(reinterpret_cast<const char*>(image_.data()), static_cast<std::uint32_t>(image_.size()));
    } else if (name == "get_drone_state") {
        auto s = sim_.drone_state();
        pk.pack_array(18);
        for (float v : s) pack_f32(out, v);
    } else {
        Mode mode = name == "set_reference_thrust"     ? Mode::Throttle
                    : name == "set_reference_rate"     ? Mode::Rate
                    : name == "set_reference_attitude" ? Mode::Attitude
                    : name == "set_reference_velocity" ? Mode::Velocity
                                                       : Mode::Position;
        sim_.set_setpoint(mode, four(a));
        pk.pack_nil();
    }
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
            call(as_text(m[1]), m[2], scratch);
        } catch (const std::exception&) {
        }
        return true;
    }
    if (m[0].via.u64 != 0 || msg.via.array.size != 4) return false;
    const msgpack::object& id = m[1];
    if (id.type != msgpack::type::POSITIVE_INTEGER && id.type != msgpack::type::NEGATIVE_INTEGER) return false;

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
            call(as_text(m[2]), m[3], out);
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
                                    if (!drain()) return close();
                                    flush();
                                    read();
                                });
    }

    // Answers every complete message in the buffer; false means close.
    bool drain() {
        try {
            msgpack::object_handle oh;
            while (unpacker_.next(oh)) {
                if (realtime_) dispatcher_.catch_up_wall_clock();
                if (!dispatcher_.handle(oh.get(), pending_)) return false;
            }
        } catch (const std::exception&) {
            return false;  // undecodable bytes: nothing sensible to answer
        }
        return unpacker_.nonparsed_size() <= kMaxMessage && pending_.data.size() <= kMaxBacklog;
    }

    void flush() {
        if (writing_ || pending_.data.empty() || !socket_.is_open()) return;
        writing_ = true;
        sending_.swap(pending_.data);
        pending_.data.clear();
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(sending_), [this, self](const asio::error_code& ec, std::size_t) {
            writing_ = false;
            sending_.clear();
            if (ec) return close();
            flush();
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
};

RpcServer::RpcServer(asio::io_context& io, Dispatcher& dispatcher, const std::string& host,
                     unsigned short port, bool realtime)
    : dispatcher_(dispatcher), acceptor_(io), timer_(io), accept_retry_(io), realtime_(realtime) {
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port),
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
