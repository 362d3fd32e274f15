// The steps of a benchmark run, in the order they happen: the whole run,
// one description, one trial, and within a trial its preparation, its tick
// loop and its result.
#include "benchmarking/run.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <utility>

#include "benchmarking/benchmarking_interface.hpp"
#include "benchmarking/results_document.hpp"
#include "benchmarking/results_file.hpp"
#include "core/handles.hpp"

namespace veskari::benchmarking {
namespace {

// Room for this many _tick durations is reserved per trial, so that the tick
// loop normally allocates nothing.
constexpr std::size_t kReservedSamples = 10000;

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

// The handles one trial flies with; released when the trial ends.
struct TrialSetup {
    World world;
    Mission mission;
    Vehicle vehicle;
};

struct TrialOutcome {
    bool failed;
    nlohmann::json result;
};

class BenchmarkRun {
public:
    BenchmarkRun(Client& client, BenchmarkingInterface& algorithm, ResultsFile& file)
        : client_(client), algorithm_(algorithm), file_(file) {}

    void run_description(const BenchmarkingDescription& description);
    // Writes the document unless the file holds it already.
    void save();
    // After `failure`: writes what finished, or throws UnsavedResults.
    void save_after(const std::exception_ptr& failure);

private:
    TrialOutcome run_trial(const BenchmarkingDescription& description, std::int32_t index);
    TrialSetup prepare_trial(const BenchmarkingDescription& description);
    MissionState tick_until_mission_ends(TrialSetup& trial, std::vector<double>& samples);
    static TrialOutcome trial_outcome(MissionState state, const std::vector<double>& samples,
                                      Mission& mission);

    Client& client_;
    BenchmarkingInterface& algorithm_;
    ResultsFile& file_;
    ResultsDocument document_;
    bool saved_ = false;  // the file holds the document as it stands
};

void BenchmarkRun::run_description(const BenchmarkingDescription& description) {
    document_.begin_description(description);
    print_line("## Running ", description.trials, "trial(s) for ", description.world_name);
    print_line("## Starting mission '", description.mission_name, "'");
    saved_ = false;
    double failed_trials = 0.0;
    for (std::int32_t index = 0; index < description.trials; ++index) {
        TrialOutcome outcome = run_trial(description, index);
        if (outcome.failed) failed_trials += 1.0;
        document_.add_trial_result(outcome.result);
        saved_ = false;
        // On disk before the next trial starts; the last one is saved
        // below, together with the description's percentage.
        if (index + 1 < description.trials) save();
    }
    // A fraction, not a percentage: 0/0 (NaN) for no trials.
    document_.end_description(failed_trials / static_cast<double>(description.trials));
    if (description.trials > 0) save();
}

TrialOutcome BenchmarkRun::run_trial(const BenchmarkingDescription& description, std::int32_t index) {
    print_line("## Trial: '", index, "'");
    TrialSetup trial = prepare_trial(description);
    std::vector<double> samples;
    samples.reserve(kReservedSamples);
    algorithm_._init();
    trial.mission.start();
    const MissionState state = tick_until_mission_ends(trial, samples);
    algorithm_._cleanup();
    return trial_outcome(state, samples, trial.mission);
}

// The world afresh, the procedural content exactly as described (the same
// seed every trial), the mission, and the vehicle.
TrialSetup BenchmarkRun::prepare_trial(const BenchmarkingDescription& description) {
    World world = client_.load_world(description.world_name);
    for (const auto& entry : description.procedural_descriptions) {
        print_line(entry.procedural_location, " ", entry.radius, " ", entry.seed);
        world.set_procedural_location(entry.procedural_location, entry.radius, entry.seed);
    }
    Mission mission = world.load_mission(description.mission_name);
    return TrialSetup{std::move(world), std::move(mission), client_.get_vehicle()};
}

// Only the simulator ends a trial: no pause, no time or tick limit. The clock
// brackets the _tick call alone, dispatch into Python included.
MissionState BenchmarkRun::tick_until_mission_ends(TrialSetup& trial, std::vector<double>& samples) {
    MissionState state = trial.mission.get_mission_state();
    while (state != MissionState::Failed && state != MissionState::Completed) {
        MissionInfo mission_info = trial.mission.get_mission_info();
        const auto t0 = std::chrono::steady_clock::now();
        algorithm_._tick(trial.vehicle, mission_info);
        const auto t1 = std::chrono::steady_clock::now();
        samples.push_back(
            static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()));
        state = trial.mission.get_mission_state();
    }
    return state;
}

TrialOutcome BenchmarkRun::trial_outcome(MissionState state, const std::vector<double>& samples,
                                         Mission& mission) {
    const bool failed = state == MissionState::Failed;
    const RuntimeStatistics statistics = runtime_statistics(samples);
    nlohmann::json metrics = parse_metrics(mission.get_metric_results());
    return TrialOutcome{failed, trial_result_to_json(failed, statistics, std::move(metrics))};
}

void BenchmarkRun::save() {
    if (saved_) return;
    file_.replace(document_.text(), document_.unchanged_since_saved());
    document_.mark_saved();
    saved_ = true;
}

void BenchmarkRun::save_after(const std::exception_ptr& failure) {
    try {
        save();
    } catch (const ResultsWriteError& lost) {
        throw UnsavedResults(failure, lost.what());
    }
}

}  // namespace

void run_benchmark(Client& client, BenchmarkingInterface& algorithm,
                   const std::vector<BenchmarkingDescription>& descriptions,
                   const std::string& output_directory) {
    validate_benchmarking_descriptions(client, descriptions);
    const std::filesystem::path directory(output_directory);
    prepare_output_directory(directory);
    ResultsFile file(directory, local_time_now());
    BenchmarkRun run(client, algorithm, file);
    // A run that cannot write its results fails before any trial flies.
    try {
        run.save();
    } catch (...) {
        file.remove();
        throw;
    }
    print_line("starting benchmark");

    try {
        for (const auto& description : descriptions) run.run_description(description);
        run.save();
    } catch (const ResultsWriteError&) {
        throw;  // the file keeps the last document that was written
    } catch (...) {
        run.save_after(std::current_exception());
        throw;
    }
    print_line("## Benchmark Ended");
}

}  // namespace veskari::benchmarking
