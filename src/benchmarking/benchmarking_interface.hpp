#pragma once
// The native face of an algorithm under test: three hooks, its own
// connection, and the descriptions that a run goes through.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "benchmarking/descriptions.hpp"
#include "core/handles.hpp"
#include "core/records.hpp"

namespace veskari::benchmarking {

class BenchmarkingInterface {
public:
    BenchmarkingInterface(const std::string& host, std::uint16_t port);
    // On a client made elsewhere (an in-memory connection in the native tests).
    explicit BenchmarkingInterface(std::unique_ptr<Client> client);
    virtual ~BenchmarkingInterface();

    BenchmarkingInterface(const BenchmarkingInterface&) = delete;
    BenchmarkingInterface& operator=(const BenchmarkingInterface&) = delete;

    // Runs every trial of every description and writes the results document
    // into output_directory.
    void run(std::string output_directory);
    void add_benchmarking_description(const BenchmarkingDescription& description);
    void validate_benchmarking_descriptions();

    virtual void _init() = 0;
    virtual void _tick(Vehicle& vehicle, MissionInfo& mission_info) = 0;
    virtual void _cleanup() = 0;

private:
    std::unique_ptr<Client> client;
    std::vector<BenchmarkingDescription> benchmarking_descriptions;
    bool running = false;  // refuses a nested run on the same interface
};

}  // namespace veskari::benchmarking
