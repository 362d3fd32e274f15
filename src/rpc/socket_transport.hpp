#pragma once
// The TCP transport to a simulator.
#include <cstdint>
#include <memory>
#include <string>

#include "rpc/transport.hpp"

namespace veskari::rpc {

// Resolves host and port on the calling thread (std::system_error
// "resolve: ..." on failure), then connects in the background on the
// connection's own I/O thread, trying the resolved endpoints in order. It
// never retries or reconnects. Destroying it stops and joins that thread and
// closes the socket; nothing is sent.
std::unique_ptr<Transport> connect_socket_transport(const std::string& host, std::uint16_t port);

}  // namespace veskari::rpc
