#pragma once
// The benchmark run behind BenchmarkingInterface::run, one function per step.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarking/descriptions.hpp"

namespace veskari {
class Client;
}

namespace veskari::benchmarking {

class BenchmarkingInterface;

// A run failed, and the document of what it had finished could not be
// written either. failure() is the run's own failure, which is what the
// caller must see; what() says that the file is not up to date, and why.
class UnsavedResults : public std::runtime_error {
public:
    UnsavedResults(std::exception_ptr failure, const std::string& lost_write)
        : std::runtime_error("The results file was not updated after this failure: " + lost_write),
          failure_(std::move(failure)) {}
    const std::exception_ptr& failure() const noexcept { return failure_; }

private:
    std::exception_ptr failure_;
};

// Checks the descriptions, creates the results file in output_directory,
// runs every trial of every description through the algorithm's hooks on
// client, and writes the results document. The file holds the document so
// far from the start, and again after every finished trial.
//
// A write that fails throws ResultsWriteError (results_file.hpp). Any other
// failure after the file is created first writes the document of what
// finished, then leaves as it came, or as UnsavedResults when that write
// fails too. "## Benchmark Ended" is printed only after a complete run.
void run_benchmark(Client& client, BenchmarkingInterface& algorithm,
                   const std::vector<BenchmarkingDescription>& descriptions,
                   const std::string& output_directory);

}  // namespace veskari::benchmarking
