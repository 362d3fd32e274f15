#pragma once
// The JSON results document of a run and the file it goes to.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmarking/descriptions.hpp"

namespace veskari::benchmarking {

// The description document, with an empty "Results" and no "CollisionPercentage".
nlohmann::json description_to_json(const BenchmarkingDescription& description);

// Mean and population standard deviation of the _tick durations, in ms.
// Both are NaN when there are no samples.
struct RuntimeStatistics {
    double mean;
    double std;
};
RuntimeStatistics runtime_statistics(const std::vector<double>& samples);

// A trial result document.
nlohmann::json trial_result_to_json(bool failed, const RuntimeStatistics& statistics,
                                    nlohmann::json metrics);

// The exact bytes of the results file for a document: indent 4, keys sorted,
// UTF-8 unescaped, NaN as null, one line end after the closing brace.
std::string serialize_results_document(const nlohmann::json& document);

// "Veskari_%d-%m-%Y_%H-%M-%S.json", or with "_<suffix>" before ".json" when
// suffix is above 0.
std::string results_file_name(const std::tm& local_time, unsigned suffix = 0);

// Makes sure the output directory exists: creates one level if it is missing.
// File-system failures leave as std::filesystem::filesystem_error.
void prepare_output_directory(const std::filesystem::path& directory);

// A results file created exclusively: an existing file is never opened, so a
// run can neither truncate an earlier run's results nor race a concurrent one.
class ResultsFile {
public:
    // Creates the first free name for local_time in directory (no suffix, then
    // _1, _2, ...). Throws std::runtime_error naming the path when the file
    // cannot be created.
    ResultsFile(const std::filesystem::path& directory, const std::tm& local_time);
    ~ResultsFile();

    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes the bytes and closes the file. Later calls do nothing.
    // Returns false when the data could not be written out in full.
    bool write_and_close(const std::string& bytes) noexcept;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The local time now, for the results file name.
std::tm local_time_now();

}  // namespace veskari::benchmarking
