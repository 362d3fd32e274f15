/*
 * Decides whether an accepted connection may be served by looking up who owns the peer's socket.
 * peer_is_allowed brings both ends into one IPv6 form, turns away peers that are not loopback, and
 * has socket_owner search the kernel's two tables in turn. Whatever cannot be established counts
 * as a refusal: a connection already gone, a table that cannot be read, a row that does not parse.
 * Nothing is kept between calls; the tables are read afresh for each connection.
 */
#include "peer_check.hpp"

#include "log.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vsim {
namespace {

// Hex digits to a number; false on anything else or too many digits.
bool parse_hex(std::string_view text, std::uint32_t& value) {
    // Eight digits fill 32 bits exactly, so the shifts below lose nothing. On failure value may
    // already be changed.
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (d < 0) return false;
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 16 + 15 = 31.
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

// "0100007F:A0A3" or the 32-digit IPv6 form. The kernel prints each 32-bit
// word of the address as the number it is in this machine's memory, so the
// words go back into memory as they are; the port is a plain number.
bool parse_endpoint(std::string_view text, SocketAddress& out) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    std::uint32_t port;
    // Checked before the narrowing to 16 bits, which would otherwise wrap a larger number. "A0A3"
    // is port 41123.
    if (!parse_hex(text.substr(colon + 1), port) || port > 0xFFFF) return false;
    // From here on a failure can leave out partly filled, so it is to be used only when the result
    // is true.
    out = SocketAddress();
    out.port = static_cast<std::uint16_t>(port);
    if (hex.size() == 8) {
        std::uint32_t word;
        if (!parse_hex(hex, word)) return false;
        out.address[10] = out.address[11] = 0xFF;
        // On a little-endian machine "0100007F" lands in memory as the bytes 7F 00 00 01, which is
        // 127.0.0.1.
        std::memcpy(&out.address[12], &word, 4);
        return true;
    }
    if (hex.size() != 32) return false;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word;
        if (!parse_hex(hex.substr(8 * i, 8), word)) return false;
        std::memcpy(&out.address[4 * i], &word, 4);
    }
    return true;
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty text, in which no owner is found.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string shown(const asio::ip::tcp::endpoint& e) {
    const std::string host = e.address().to_string();
    return (e.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

}  // namespace

// IPv4 is mapped into IPv6 so that an address compares equal whichever of the two tables it is
// listed in.
SocketAddress socket_address(const asio::ip::tcp::endpoint& endpoint) {
    SocketAddress a;
    const asio::ip::address& ip = endpoint.address();
    if (ip.is_v4())
        a.address = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    else
        a.address = ip.to_v6().to_bytes();
    a.port = endpoint.port();
    return a;
}

// For IPv4 the whole 127.x.x.x range counts, hence the test of one byte after the mapped prefix;
// for IPv6 only ::1 does.
bool is_loopback(const SocketAddress& a) {
    static constexpr std::array<std::uint8_t, 16> v6_loopback{
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    static constexpr std::uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return a.address == v6_loopback ||
           (std::memcmp(a.address.data(), v4_mapped, 12) == 0 && a.address[12] == 127);
}

std::optional<std::uint32_t> socket_owner(std::string_view table, const SocketAddress& local,
                                          const SocketAddress& remote) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::istringstream rows{std::string(table)};
    std::string line;
    std::getline(rows, line);  // the header
    while (std::getline(rows, line)) {
        // Split at white space, so a pair joined by a colon, such as the two queues, is one field.
        // A row with too few fields is skipped.
        std::istringstream fields(line);
        std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        SocketAddress l, r;
        if (!parse_endpoint(here, l) || !parse_endpoint(there, r) || !(l == local) || !(r == remote))
            continue;
        // A closed socket waiting out TIME_WAIT has no owner left (inode 0).
        if (inode == "0") continue;
        try {
            // stoul stops at the first character that is no digit, so used must cover the whole
            // field. A field it throws on is passed over and the search goes on.
            std::size_t used = 0;
            unsigned long value = std::stoul(uid, &used);
            if (used == uid.size() && value <= 0xFFFFFFFFul) return static_cast<std::uint32_t>(value);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

bool peer_is_allowed(const asio::ip::tcp::socket& socket, std::uint32_t uid) {
    asio::error_code peer_error, local_error;
    const auto peer = socket.remote_endpoint(peer_error);
    const auto local = socket.local_endpoint(local_error);
    if (peer_error || local_error) return false;  // gone already
    const SocketAddress p = socket_address(peer), l = socket_address(local);
    const std::string only = " (only uid " + std::to_string(uid) + " may connect)";
    if (!is_loopback(p)) {
        log_line("refused a connection from " + shown(peer) + ", not a loopback peer" + only);
        return false;
    }
    std::optional<std::uint32_t> owner;
    // Both tables are needed: an IPv4 connection made through an IPv6 socket is listed in tcp6,
    // under its mapped address.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // The peer's socket: its local end is the peer, its remote end us.
        owner = socket_owner(read_file(table), p, l);
        if (owner) break;
    }
    if (!owner) {
        log_line("refused a connection from " + shown(peer) + ", whose owner cannot be found" + only);
        return false;
    }
    // The match is exact, so root is refused too unless uid is 0.
    if (*owner != uid) {
        log_line("refused a connection from " + shown(peer) + " of uid " + std::to_string(*owner) + only);
        return false;
    }
    return true;
}

}  // namespace vsim
