#pragma once
// Refusals and the text they carry back to the client.
#include <stdexcept>
#include <string>
#include <string_view>

namespace vsim {

// A request the simulator refuses; its text goes back in the error reply.
struct SimError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A name a client sent, fit to quote in an error text: error texts go out as
// MessagePack str, which must be UTF-8, so bytes that are not valid UTF-8
// (and control characters) are written as \xNN, and a backslash as \\.
std::string quote_name(std::string_view name);

}  // namespace vsim
