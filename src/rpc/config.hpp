#pragma once
// Tunables of the RPC link, kept in one place.
#include <chrono>
#include <cstddef>

namespace veskari::rpc::config {

// Both waits of a call (for the connection, then for the reply) are bounded by this.
inline constexpr std::chrono::milliseconds kTimeout{10000};

// Every blocking wait lets the layer above interrupt it (interruption.hpp)
// at least this often.
inline constexpr std::chrono::milliseconds kInterruptionSlice{100};

// A wait for a reply blocks in recv() itself, one system call instead of
// poll() and recv(), under a receive time-out of one slice, while at least
// this much more than a slice is left: the kernel rounds that time-out up to
// its tick. The rest of the wait runs through poll() up to the exact deadline.
inline constexpr std::chrono::milliseconds kBlockingReceiveMargin{100};

// Bytes asked of the socket per read; replies larger than this are read in several chunks.
inline constexpr std::size_t kReceiveChunk = 64 * 1024;

// Initial capacity of the reusable request buffer; it grows for long arguments.
inline constexpr std::size_t kRequestBufferReserve = 256;

// Deepest nesting accepted in a reply. Real replies nest two levels (three
// with the response frame); error objects may nest a little deeper.
inline constexpr std::size_t kMaxNestingDepth = 32;

// Most elements (or map pairs) accepted in one reply array or map. The parser
// reserves room for every announced element before it arrives, so together
// with the nesting bound this caps what a few bogus header bytes can make it
// reserve (32 levels x 1 Mi elements x 24 bytes, address space only, since
// nothing is written until elements arrive); real replies hold a few dozen.
inline constexpr std::size_t kMaxReplyElements = std::size_t{1} << 20;

}  // namespace veskari::rpc::config
