#pragma once
// --allow-uid: only connections from one user's processes are served. On
// Linux the kernel's socket tables (/proc/net/tcp and tcp6) name the owner
// of either end of a TCP connection on this machine; for a loopback peer the
// row whose local end is the peer and whose remote end is us is the peer's
// own socket, and its uid column is the user who made it.
#include <asio.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vsim {

// An address in IPv6 form (IPv4 as ::ffff:a.b.c.d) and a port.
struct SocketAddress {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    bool operator==(const SocketAddress& o) const { return address == o.address && port == o.port; }
};

SocketAddress socket_address(const asio::ip::tcp::endpoint& endpoint);
bool is_loopback(const SocketAddress& a);

// The uid column of the row of `table` (the text of /proc/net/tcp or
// /proc/net/tcp6) with that local and remote end and a live socket behind
// it; nullopt when there is none.
std::optional<std::uint32_t> socket_owner(std::string_view table, const SocketAddress& local,
                                          const SocketAddress& remote);

// Whether an accepted connection comes from a process of `uid`: a loopback
// peer whose socket the kernel's tables show owned by `uid`. A refusal is
// logged in one line naming the peer and its owner (or why none was found).
bool peer_is_allowed(const asio::ip::tcp::socket& socket, std::uint32_t uid);

}  // namespace vsim
