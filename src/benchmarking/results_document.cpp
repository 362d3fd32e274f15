// Shaping the results document. The library's objects keep their keys
// sorted, which gives the document its key order whatever the insertion order.
// The library formats every value; the growing document only places the
// formatted pieces the way the library lays out an array.
#include "benchmarking/results_document.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace veskari::benchmarking {
namespace {

constexpr int kIndentWidth = 4;
// Nesting depth of a description in the document, and of a trial result.
constexpr int kDescriptionDepth = 2;
constexpr int kTrialDepth = 4;

std::string indentation(int depth) {
    return std::string(static_cast<std::size_t>(depth * kIndentWidth), ' ');
}

// The text of `value` as it stands `depth` levels deep in a document: its
// first line follows the indentation its container writes, every further
// line is `depth` levels deeper than in a document of its own. Formatted
// JSON breaks lines only between tokens (a line end within a string is
// written \n), so every line end is one of the layout's.
std::string text_at_depth(const nlohmann::json& value, int depth) {
    const std::string text = value.dump(kIndentWidth, ' ', false, nlohmann::json::error_handler_t::strict);
    if (depth == 0) return text;
    const std::string line_start = "\n" + indentation(depth);
    std::string placed;
    placed.reserve(text.size() + text.size() / 8);
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        placed.append(text, from, end - from);
        placed += line_start;
    }
    placed.append(text, from, std::string::npos);
    return placed;
}

// How an array lays out its elements: each on its own line, after a comma
// from the second on; an empty array is "[]".
std::string element_start(std::size_t index, int depth) {
    return (index == 0 ? "\n" : ",\n") + indentation(depth);
}
std::string array_end(std::size_t elements, int depth) {
    return elements == 0 ? "]" : "\n" + indentation(depth) + "]";
}

// The document's end after `descriptions` descriptions.
std::string document_end(std::size_t descriptions) { return array_end(descriptions, 1) + "\n}\n"; }

// A description's text where it stands in the document, without its empty
// "Results" array's "]": the text before its trials and the text after
// them (after the array's end).
std::pair<std::string, std::string> description_around_results(const nlohmann::json& description) {
    std::string text = text_at_depth(description, kDescriptionDepth);
    // Only the description's own members start a line at this depth.
    const std::string key = "\n" + indentation(kDescriptionDepth + 1) + "\"Results\": [";
    const std::size_t found = text.find(key);
    if (found == std::string::npos) throw std::logic_error("a description document without \"Results\"");
    const std::size_t cut = found + key.size();
    return {text.substr(0, cut), text.substr(cut + 1)};
}

const char* const kDocumentStart = "{\n    \"Benchmarks\": [";

}  // namespace

nlohmann::json description_to_json(const BenchmarkingDescription& description) {
    nlohmann::json settings = nlohmann::json::array();
    for (const auto& entry : description.procedural_descriptions) {
        nlohmann::json setting;
        setting["Location"] = entry.procedural_location;
        setting["Radius"] = static_cast<double>(entry.radius);
        setting["Seed"] = entry.seed;
        settings.push_back(std::move(setting));
    }
    nlohmann::json document;
    document["WorldName"] = description.world_name;
    document["MissionName"] = description.mission_name;
    document["Trials"] = description.trials;
    document["ProceduralGenerationSettings"] = std::move(settings);
    document["Results"] = nlohmann::json::array();
    return document;
}

RuntimeStatistics runtime_statistics(const std::vector<double>& samples) {
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (const double sample : samples) sum += sample;
    const double mean = sum / n;  // 0/0 is NaN: no tick, no statistics
    double squares = 0.0;
    for (const double sample : samples) squares += (sample - mean) * (sample - mean);
    return {mean, std::sqrt(squares / n)};
}

nlohmann::json parse_metrics(const std::string& text) {
    // The callback only watches the depth: it keeps every value.
    const auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // depth counts the containers around the one that opens.
        if (opens && depth >= kMaxMetricsDepth) {
            throw std::runtime_error("The simulator's metrics nest deeper than " +
                                     std::to_string(kMaxMetricsDepth) + " levels of arrays and objects.");
        }
        return true;
    };
    return nlohmann::json::parse(text, bounded);
}

nlohmann::json trial_result_to_json(bool failed, const RuntimeStatistics& statistics,
                                    nlohmann::json metrics) {
    nlohmann::json document;
    document["MissionStatus"] = failed ? "Failed" : "Completed";
    document["AlgorithmRuntimeMean"] = statistics.mean;
    document["AlgorithmRuntimeSTD"] = statistics.std;
    document["Metrics"] = std::move(metrics);
    return document;
}

std::string serialize_results_document(const nlohmann::json& document) {
    std::string text = text_at_depth(document, 0);
    text += '\n';
    return text;
}

ResultsDocument::ResultsDocument() : text_(kDocumentStart), finished_end_(text_.size()) {
    text_ += document_end(0);
}

void ResultsDocument::truncate(std::size_t length) {
    text_.resize(length);
    unchanged_ = std::min(unchanged_, length);
}

void ResultsDocument::close_running_description() {
    text_ += array_end(trials_, kDescriptionDepth + 1);
    text_ += running_tail_;
    text_ += document_end(finished_ + 1);
}

void ResultsDocument::begin_description(const BenchmarkingDescription& description) {
    nlohmann::json document = description_to_json(description);
    auto [head, tail] = description_around_results(document);
    truncate(finished_end_);
    text_ += element_start(finished_, kDescriptionDepth);
    running_start_ = text_.size();
    text_ += head;
    results_start_ = results_end_ = text_.size();
    trials_ = 0;
    running_ = std::move(document);
    running_tail_ = std::move(tail);
    close_running_description();
}

void ResultsDocument::add_trial_result(const nlohmann::json& trial_result) {
    const std::string piece = element_start(trials_, kTrialDepth) + text_at_depth(trial_result, kTrialDepth);
    truncate(results_end_);
    text_ += piece;
    results_end_ = text_.size();
    ++trials_;
    close_running_description();
}

void ResultsDocument::end_description(double collision_percentage) {
    running_["CollisionPercentage"] = collision_percentage;
    auto [head, tail] = description_around_results(running_);
    // The trials' text stays where it is in memory; the description's text
    // before and after it is formatted again.
    const std::size_t trials_length = results_end_ - results_start_;
    text_.replace(running_start_, results_start_ - running_start_, head);
    unchanged_ = std::min(unchanged_, running_start_);
    truncate(running_start_ + head.size() + trials_length);
    text_ += array_end(trials_, kDescriptionDepth + 1);
    text_ += tail;
    finished_end_ = text_.size();
    ++finished_;
    text_ += document_end(finished_);
    running_ = nullptr;
}

}  // namespace veskari::benchmarking
