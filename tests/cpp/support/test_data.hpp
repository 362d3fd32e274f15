#pragma once
// The files under tests/data, which the Python tests read too.
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace veskari::testing {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string test_data(const std::string& name) {
    return read_file(std::string(VESKARI_TEST_DATA_DIR) + "/" + name);
}

}  // namespace veskari::testing
