// Shaping the results document. The library's objects keep their keys
// sorted, which gives the document its key order whatever the insertion order.
#include "benchmarking/results_document.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace veskari::benchmarking {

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
    std::string text = document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    text += '\n';
    return text;
}

ResultsDocument::ResultsDocument() { document_["Benchmarks"] = nlohmann::json::array(); }

void ResultsDocument::begin_description(const BenchmarkingDescription& description) {
    running_ = description_to_json(description);
}

void ResultsDocument::add_trial_result(nlohmann::json trial_result) {
    running_["Results"].push_back(std::move(trial_result));
}

void ResultsDocument::end_description(double collision_percentage) {
    running_["CollisionPercentage"] = collision_percentage;
    document_["Benchmarks"].push_back(std::move(running_));
    running_ = nullptr;
}

std::string ResultsDocument::serialize() {
    if (running_.is_null()) return serialize_results_document(document_);
    // The running description joins the list only while it is written out:
    // moved in and back, never copied.
    auto& benchmarks = document_["Benchmarks"].get_ref<nlohmann::json::array_t&>();
    benchmarks.push_back(std::move(running_));
    struct TakeBack {
        nlohmann::json::array_t& benchmarks;
        nlohmann::json& running;
        ~TakeBack() {
            running = std::move(benchmarks.back());
            benchmarks.pop_back();
        }
    } take_back{benchmarks, running_};
    return serialize_results_document(document_);
}

}  // namespace veskari::benchmarking
