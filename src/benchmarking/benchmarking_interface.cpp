#include "benchmarking/benchmarking_interface.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "benchmarking/results_document.hpp"

namespace veskari::benchmarking {

namespace {

// One progress line on the process's standard output, flushed at once. The
// line is formatted on a fresh stream so that numbers always print in the
// default notation, whatever flags std::cout carries.
template <typename... Parts>
void print_line(const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    line << '\n';
    std::cout << line.str() << std::flush;
}

constexpr std::size_t reserved_samples = 10000;

// Writes what the run has finished before it failed. Never throws: the
// caller rethrows the original failure right after.
void write_partial_document(ResultsFile& file, nlohmann::json& document,
                            nlohmann::json& in_progress) noexcept {
    try {
        if (!in_progress.is_null()) document["Benchmarks"].push_back(std::move(in_progress));
        file.write_and_close(serialize_results_document(document));
    } catch (...) {
        // Nothing to add: the original failure is what the caller must see.
    }
}

}  // namespace

BenchmarkingInterface::BenchmarkingInterface(const std::string& host, std::uint16_t port)
    : client(std::make_unique<Client>(host, port)) {}

BenchmarkingInterface::~BenchmarkingInterface() = default;

void BenchmarkingInterface::add_benchmarking_description(
    const BenchmarkingDescription& description) {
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
    benchmarking::validate_benchmarking_descriptions(*client, descriptions);

    const std::filesystem::path directory(output_directory);
    prepare_output_directory(directory);
    ResultsFile file(directory, local_time_now());

    print_line("starting benchmark");

    nlohmann::json document;
    document["Benchmarks"] = nlohmann::json::array();
    nlohmann::json in_progress;  // the description being run, null between descriptions

    auto run_trial = [this](const BenchmarkingDescription& description, std::int32_t index,
                            nlohmann::json& results) {
        print_line("## Trial: '", index, "'");
        World world = client->load_world(description.world_name);
        for (const auto& entry : description.procedural_descriptions) {
            print_line(entry.procedural_location, " ", entry.radius, " ", entry.seed);
            world.set_procedural_location(entry.procedural_location, entry.radius, entry.seed);
        }
        Mission mission = world.load_mission(description.mission_name);
        Vehicle vehicle = client->get_vehicle();
        std::vector<double> samples;
        samples.reserve(reserved_samples);

        _init();
        mission.start();
        MissionState state = mission.get_mission_state();
        while (state != Failed && state != Completed) {
            MissionInfo mission_info = mission.get_mission_info();
            const auto t0 = std::chrono::steady_clock::now();
            _tick(vehicle, mission_info);
            const auto t1 = std::chrono::steady_clock::now();
            samples.push_back(static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()));
            state = mission.get_mission_state();
        }
        _cleanup();

        const bool failed = state == Failed;
        const RuntimeStatistics statistics = runtime_statistics(samples);
        nlohmann::json metrics = nlohmann::json::parse(mission.get_metric_results());
        results.push_back(trial_result_to_json(failed, statistics, std::move(metrics)));
        return failed;
    };

    try {
        for (const auto& description : descriptions) {
            in_progress = description_to_json(description);
            print_line("## Running ", description.trials, "trial(s) for ", description.world_name);
            print_line("## Starting mission '", description.mission_name, "'");
            double failed_trials = 0.0;
            for (std::int32_t index = 0; index < description.trials; ++index) {
                if (run_trial(description, index, in_progress["Results"])) failed_trials += 1.0;
            }
            in_progress["CollisionPercentage"] =
                failed_trials / static_cast<double>(description.trials);
            document["Benchmarks"].push_back(std::move(in_progress));
            in_progress = nullptr;
        }
        file.write_and_close(serialize_results_document(document));
    } catch (...) {
        write_partial_document(file, document, in_progress);
        throw;
    }

    print_line("## Benchmark Ended");
}

}  // namespace veskari::benchmarking
