#pragma once
// The JSON results document of a run: its pieces, its exact text, and the
// document as it grows during a run. Nothing here touches a file
// (results_file.hpp does).
#include <cstddef>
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
// finished descriptions, then the description being run with the trials it
// has finished and no "CollisionPercentage". It is kept as the file's bytes,
// each trial formatted once where it stands in the document, so that a save
// only writes what is new: a save after a trial costs that trial, whatever
// came before it.
class ResultsDocument {
public:
    ResultsDocument();

    // Starts the next description's document, with no results yet.
    void begin_description(const BenchmarkingDescription& description);
    // Text that the file cannot hold (not UTF-8) throws the library's error
    // and leaves the document as it was.
    void add_trial_result(const nlohmann::json& trial_result);
    // Sets the running description's "CollisionPercentage" and appends it to
    // "Benchmarks". The percentage comes first in the description's text, so
    // this rewrites the description's text once.
    void end_description(double collision_percentage);

    // The file's bytes for everything so far: what serialize_results_document
    // gives for the same document built in one piece.
    const std::string& text() const { return text_; }

    // How many bytes at the start of text() are as they were at the last
    // mark_saved() (none before the first): what a save need not write again.
    std::size_t unchanged_since_saved() const { return unchanged_; }
    void mark_saved() { unchanged_ = text_.size(); }

private:
    // Cuts text_ back to `length`, before new text is appended.
    void truncate(std::size_t length);
    // Appends what follows the running description's last trial: the rest of
    // its text and the document's closing lines.
    void close_running_description();

    std::string text_;
    std::size_t unchanged_ = 0;
    std::size_t finished_ = 0;      // descriptions ended
    std::size_t finished_end_ = 0;  // where the text of the ended descriptions ends
    // The running description (null between descriptions), without results:
    // the source of its text, which end_description formats again.
    nlohmann::json running_;
    std::size_t running_start_ = 0;  // where its text starts
    std::size_t results_start_ = 0;  // just after its "Results": [
    std::size_t results_end_ = 0;    // after its last trial's text
    std::size_t trials_ = 0;         // its finished trials
    std::string running_tail_;       // its text after the "]" that closes "Results"
};

}  // namespace veskari::benchmarking
