#include "benchmarking/benchmarking_interface.hpp"

#include <stdexcept>

#include "benchmarking/run.hpp"

namespace veskari::benchmarking {

BenchmarkingInterface::BenchmarkingInterface(const std::string& host, std::uint16_t port)
    : client(std::make_unique<Client>(host, port)) {}

BenchmarkingInterface::BenchmarkingInterface(std::unique_ptr<Client> client) : client(std::move(client)) {}

BenchmarkingInterface::~BenchmarkingInterface() = default;

void BenchmarkingInterface::add_benchmarking_description(const BenchmarkingDescription& description) {
    benchmarking_descriptions.push_back(description);
}

void BenchmarkingInterface::validate_benchmarking_descriptions() {
    benchmarking::validate_benchmarking_descriptions(*client, benchmarking_descriptions);
}

void BenchmarkingInterface::run(std::string output_directory) {
    if (running) {
        throw std::runtime_error("run() is already in progress on this BenchmarkingInterface");
    }
    running = true;
    struct ResetRunning {
        bool& flag;
        ~ResetRunning() { flag = false; }
    } reset_running{running};

    // Hooks run Python code, which may add descriptions while the run goes
    // on; the run walks the list as it stood at the start.
    const std::vector<BenchmarkingDescription> descriptions = benchmarking_descriptions;
    run_benchmark(*client, *this, descriptions, output_directory);
}

}  // namespace veskari::benchmarking
