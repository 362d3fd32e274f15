#pragma once
// The twenty procedures: each one's argument kinds and handler, checked and
// carried out against the one Simulation.
#include "simulation.hpp"
#include "wire.hpp"

#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

namespace vsim {

class Procedures final : public wire::Callee {
public:
    explicit Procedures(Simulation& sim) : sim_(sim) {}

    // Checks the arguments against the procedure's kinds and carries it out;
    // a refusal throws SimError with the text of the error reply.
    void call(std::string_view name, const msgpack::object& params, wire::OutBuffer& out) override;

    // Realtime mode: lets simulated time catch up with the wall clock.
    void catch_up_wall_clock();

private:
    Simulation& sim_;
    std::mutex mutex_;  // the world is shared by every connection
    std::chrono::steady_clock::time_point last_wall_ = std::chrono::steady_clock::now();
    std::vector<unsigned char> image_;  // scratch for pictures, kept between calls
};

}  // namespace vsim
