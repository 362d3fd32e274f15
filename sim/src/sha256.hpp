#pragma once
// SHA-256 (FIPS 180-4), for digests that readers can recompute with any tool.
#include <string>

namespace vsim {

// 64 lower-case hex digits.
std::string sha256_hex(const std::string& data);

}  // namespace vsim
