#pragma once
// Tunables of the RPC link, kept in one place.
#include <chrono>
#include <cstddef>

namespace veskari::rpc::config {

// Both waits of a call (for the connection, then for the reply) are bounded by this.
inline constexpr std::chrono::milliseconds kTimeout{10000};

// The first wait for a reply blocks in recv() itself, one system call instead
// of poll() and recv(), under a receive time-out this much shorter than
// kTimeout: the kernel rounds that up to its tick, and the rest of the wait,
// if it comes to that, runs through poll() up to the exact deadline.
inline constexpr std::chrono::milliseconds kBlockingReceiveMargin{100};

// Bytes asked of the socket per read; replies larger than this are read in several chunks.
inline constexpr std::size_t kReceiveChunk = 64 * 1024;

// Initial capacity of the reusable request buffer; it grows for long arguments.
inline constexpr std::size_t kRequestBufferReserve = 256;

// Deepest nesting accepted in a reply. Real replies nest two levels; the bound
// keeps a hostile reply from exhausting memory or the stack.
inline constexpr std::size_t kMaxNestingDepth = 256;

// Most elements (or map pairs) accepted in one reply array or map. The parser
// allocates room for every announced element up front, so this bounds what a
// bogus header can make it take; real replies hold a few dozen.
inline constexpr std::size_t kMaxReplyElements = std::size_t{1} << 22;

}  // namespace veskari::rpc::config
