// What the durable results file costs: the save a run makes after each
// trial (the trial formatted into the document, the bytes that changed
// written to the spare, fsynced, exchanged with the results file, the
// directory fsynced), timed for documents of growing length made of real
// trial results.
//
//   veskari-bench-results-write RESULTS.json DIR [TRIALS ...]
//
// RESULTS.json is a results file of a real run; its trial results are
// repeated until a document holds TRIALS trials (default 1 10 100 1000).
// DIR receives the results file (use the disk the runs write to). Prints one
// line per length: the document's size; the median and slowest save after a
// trial, and the median of its formatting part; the save that ends the
// description (it formats the description's text again and writes it
// whole); and the median save that writes the whole document, as when a
// reader holds the previous version open.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmarking/results_document.hpp"
#include "benchmarking/results_file.hpp"

namespace vb = veskari::benchmarking;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void save(vb::ResultsFile& file, vb::ResultsDocument& document) {
    file.replace(document.text(), document.unchanged_since_saved());
    document.mark_saved();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RESULTS.json DIR [TRIALS ...]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    const nlohmann::json source = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    std::vector<nlohmann::json> trials;
    for (const auto& benchmark : source["Benchmarks"]) {
        for (const auto& trial : benchmark["Results"]) trials.push_back(trial);
    }
    if (trials.empty()) {
        std::fprintf(stderr, "%s holds no trial\n", argv[1]);
        return 2;
    }
    std::vector<int> lengths;
    for (int i = 3; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
    if (lengths.empty()) lengths = {1, 10, 100, 1000};

    const auto& first = source["Benchmarks"][0];
    vb::BenchmarkingDescription description;
    description.world_name = first["WorldName"].get<std::string>();
    description.mission_name = first["MissionName"].get<std::string>();

    vb::ResultsFile file(argv[2], vb::local_time_now());
    for (const int length : lengths) {
        description.trials = length;
        vb::ResultsDocument document;
        document.begin_description(description);
        std::vector<double> format_ms;
        std::vector<double> saves_ms;
        for (int trial = 0; trial < length; ++trial) {
            const nlohmann::json& result = trials[static_cast<std::size_t>(trial) % trials.size()];
            // Timing every save of a long document would take long; the last
            // few show its cost, after two that bring both versions on the
            // disk up to date.
            if (trial < length - 22) {
                document.add_trial_result(result);
                continue;
            }
            const auto start = Clock::now();
            document.add_trial_result(result);
            const double formatted = ms_since(start);
            save(file, document);
            if (trial < length - 20) continue;
            format_ms.push_back(formatted);
            saves_ms.push_back(ms_since(start));
        }
        const std::size_t bytes = document.text().size();
        std::vector<double> whole_ms;
        for (int repeat = 0; repeat < 5; ++repeat) {
            const auto start = Clock::now();
            file.replace(document.text());
            whole_ms.push_back(ms_since(start));
        }
        document.mark_saved();
        const auto start = Clock::now();
        document.end_description(0.0);
        save(file, document);
        const double ending_ms = ms_since(start);
        std::printf(
            "trials %d bytes %zu save_ms_median %.3f save_ms_max %.3f format_ms_median %.3f "
            "ending_save_ms %.3f whole_save_ms_median %.3f\n",
            length, bytes, median(saves_ms), *std::max_element(saves_ms.begin(), saves_ms.end()),
            median(format_ms), ending_ms, median(whole_ms));
    }
    file.remove();
    return 0;
}
