// What the durable results file costs: the save a run makes after each
// trial (the whole document so far serialised, written to a temporary file,
// fsynced, renamed over the results file, the directory fsynced), timed for
// documents of growing length made of real trial results.
//
//   veskari-bench-results-write RESULTS.json DIR [TRIALS ...]
//
// RESULTS.json is a results file of a real run; its trial results are
// repeated until a document holds TRIALS trials (default 1 10 100 1000).
// DIR receives the results file (use the disk the runs write to). Prints one
// line per length: the document's size and the median and slowest save.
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
        std::vector<double> saves_ms;
        std::size_t bytes = 0;
        for (int trial = 0; trial < length; ++trial) {
            document.add_trial_result(trials[static_cast<std::size_t>(trial) % trials.size()]);
            // Timing every save of a long document would take long; the
            // last few show its cost.
            if (trial < length - 20) continue;
            const auto start = Clock::now();
            const std::string text = document.serialize();
            file.replace(text);
            saves_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            bytes = text.size();
        }
        std::sort(saves_ms.begin(), saves_ms.end());
        std::printf("trials %d bytes %zu save_ms_median %.3f save_ms_max %.3f\n", length, bytes,
                    saves_ms[saves_ms.size() / 2], saves_ms.back());
    }
    file.remove();
    return 0;
}
