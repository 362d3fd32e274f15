#pragma once
// The JSON results document of a run: its pieces, its exact text, and the
// document as it grows during a run. Nothing here touches a file
// (results_file.hpp does).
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

// Deepest nesting of arrays and objects accepted in a trial's metrics. The
// pretty-printed document grows with the square of the depth (indentation on
// every line), so unbounded depth would exhaust memory when it is written.
inline constexpr int kMaxMetricsDepth = 512;

// The simulator's metrics text as one JSON value, strictly parsed: no
// comments, nothing but white space after the value. Malformed text throws
// the library's parse error; nesting deeper than kMaxMetricsDepth throws
// std::runtime_error saying so.
nlohmann::json parse_metrics(const std::string& text);

// A trial result document.
nlohmann::json trial_result_to_json(bool failed, const RuntimeStatistics& statistics, nlohmann::json metrics);

// The exact bytes of the results file for a document: indent 4, keys sorted,
// UTF-8 unescaped (invalid UTF-8 throws), NaN as null, one line end after the
// closing brace.
std::string serialize_results_document(const nlohmann::json& document);

// The document of one run as it grows: {"Benchmarks": [...]} with the
// finished descriptions, and the description being run beside it.
class ResultsDocument {
public:
    ResultsDocument();

    // Starts the next description's document, with no results yet.
    void begin_description(const BenchmarkingDescription& description);
    void add_trial_result(nlohmann::json trial_result);
    // Sets the running description's "CollisionPercentage" and appends it to "Benchmarks".
    void end_description(double collision_percentage);

    // The file's bytes for everything so far. A description still running is
    // included with the trials it has finished and no "CollisionPercentage".
    std::string serialize();

private:
    nlohmann::json document_;
    nlohmann::json running_;  // null between descriptions
};

}  // namespace veskari::benchmarking
