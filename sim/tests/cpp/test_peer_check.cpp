// Who is on the other end of a loopback connection, from the kernel's tables.
#include "peer_check.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using vsim::SocketAddress;

SocketAddress at(const char* address, unsigned short port) {
    return vsim::socket_address({asio::ip::make_address(address), port});
}

bool little_endian() {
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// As this machine's kernel writes them (each 32-bit word as a little-endian
// number). Peer 127.0.0.1:54321 (uid 65534) talks to us at 127.0.0.1:8080
// (uid 1000); an older peer at :54322 is in TIME_WAIT.
const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 "
    "0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 102 1 0 20 4 "
    "30 10 -1\n"
    "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 103 1 0 20 4 "
    "30 10 -1\n"
    "   3: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00001773 00000000     0        0 0 3 0\n";
// Peers on ::1 and on ::ffff:127.0.0.1, talking to us at [::1]:8080 and
// [::ffff:127.0.0.1]:8080.
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000   42        0 201 1 0 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000   43        0 202 1 0 20 4 30 10 -1\n";

TEST(PeerCheck, ThePeersOwnRowGivesItsUid) {
    if (!little_endian()) GTEST_SKIP() << "the sample tables are a little-endian machine's";
    const SocketAddress us = at("127.0.0.1", 8080);
    EXPECT_EQ(vsim::socket_owner(kTcp, at("127.0.0.1", 54321), us), 65534u);
    // Our own end of the same connection is the other row.
    EXPECT_EQ(vsim::socket_owner(kTcp, us, at("127.0.0.1", 54321)), 1000u);
    EXPECT_EQ(vsim::socket_owner(kTcp, at("127.0.0.1", 54322), us), std::nullopt);  // TIME_WAIT: no owner
    EXPECT_EQ(vsim::socket_owner(kTcp, at("127.0.0.1", 54323), us), std::nullopt);  // no such socket
    EXPECT_EQ(vsim::socket_owner(kTcp6, at("::1", 54321), at("::1", 8080)), 42u);
    EXPECT_EQ(vsim::socket_owner(kTcp6, at("127.0.0.1", 54323), us), 43u);
    EXPECT_EQ(vsim::socket_owner("", at("127.0.0.1", 54321), us), std::nullopt);
}

TEST(PeerCheck, OnlyLoopbackAddressesAreLoopback) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(vsim::is_loopback(at(a, 1))) << a;
    for (const char* a : {"10.0.0.1", "0.0.0.0", "::ffff:10.0.0.1", "::2", "::", "::127.0.0.1"})
        EXPECT_FALSE(vsim::is_loopback(at(a, 1))) << a;
}

TEST(PeerCheck, ALiveConnectionOfOurOwn) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), accepted(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    EXPECT_TRUE(vsim::peer_is_allowed(accepted, static_cast<std::uint32_t>(getuid())));
    EXPECT_FALSE(vsim::peer_is_allowed(accepted, static_cast<std::uint32_t>(getuid()) + 1));
}

}  // namespace
