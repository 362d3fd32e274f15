#pragma once
// The benchmark run behind BenchmarkingInterface::run, one function per step.
#include <string>
#include <vector>

#include "benchmarking/descriptions.hpp"

namespace veskari {
class Client;
}

namespace veskari::benchmarking {

class BenchmarkingInterface;

// Checks the descriptions, creates the results file in output_directory,
// runs every trial of every description through the algorithm's hooks on
// client, and writes the results document. On a failure after the file is
// created, the document of what finished is written before the failure
// leaves, and "## Benchmark Ended" is not printed.
void run_benchmark(Client& client, BenchmarkingInterface& algorithm,
                   const std::vector<BenchmarkingDescription>& descriptions, const std::string& output_directory);

}  // namespace veskari::benchmarking
