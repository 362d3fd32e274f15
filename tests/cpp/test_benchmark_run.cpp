// A whole benchmark run over an in-memory simulator, with the hooks in C++:
// the order of remote calls and hooks, the progress lines, the results file,
// and what a failure at each step leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "benchmarking/benchmarking_interface.hpp"
#include "benchmarking/results_document.hpp"
#include "benchmarking/results_file.hpp"
#include "benchmarking/run.hpp"
#include "support/memory_simulator.hpp"
#include "support/msgpack_bytes.hpp"
#include "support/test_data.hpp"

namespace veskari::benchmarking {
namespace {

namespace fs = std::filesystem;
namespace mp = testing::mp;
using nlohmann::json;
using testing::Action;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemorySimulator;
using testing::Request;
using ::testing::StrEq;

// Where a scripted failure strikes: the n-th (from 1) remote call or hook of
// this name in the whole run.
struct Failure {
    std::string at;
    // The default of 0 disables the script: the counters are incremented before they are compared,
    // so the lowest value tested is 1.
    int occurrence = 0;
};

// The simulator and the algorithm share one log of events in the order they
// happened: remote procedure names and hook names.
class Scripted : public BenchmarkingInterface {
public:
    // Keeps references to the fixture's log and failure script, so both must outlive this object.
    // A test may still change the script after construction, because it is read again at each
    // hook. The Client is handed over to the base class.
    Scripted(MemorySimulator& sim, std::vector<std::string>& events, const Failure& failure)
        : BenchmarkingInterface(std::make_unique<Client>(sim.client())), events_(events), failure_(failure) {}

    // The callback runs before "_init" is logged or counted, so it sees the state left by the
    // preceding step, and an exception from it takes the same way out of the run as one from the
    // hook.
    void _init() override {
        if (on_init) on_init();
        hook("_init");
    }
    // A scripted failure throws at the first statement, so a failing tick makes no camera call and
    // adds nothing to mission_infos. The camera call shows up in the shared log as
    // "get_camera_names", which proves that the vehicle handed in talks to the same simulator.
    void _tick(Vehicle& vehicle, MissionInfo& mission_info) override {
        hook("_tick");
        vehicle.get_available_cameras();  // the hook drives the vehicle it was given
        mission_infos.push_back(mission_info.mission_time);
    }
    void _cleanup() override { hook("_cleanup"); }

    // The mission time seen by each tick that did not fail, in order across trials.
    std::vector<double> mission_infos;
    std::function<void()> on_init;  // runs first in every _init

private:
    // Logs the name before it may throw, so a failing hook still counts among the events; a
    // failing third "_cleanup" therefore gives three of them. The counter moves only for the
    // scripted name because the comparison of names short-circuits. With {"_tick", 3}, two ticks
    // pass and the third throws "_tick failed".
    void hook(const std::string& name) {
        events_.push_back(name);
        if (name == failure_.at && ++seen_ == failure_.occurrence) throw std::runtime_error(name + " failed");
    }
    std::vector<std::string>& events_;
    const Failure& failure_;
    // One counter is enough, as a script names a single hook. It starts afresh with each Scripted,
    // unlike the fixture's remote_seen.
    int seen_ = 0;
};

// Gives each test its own temporary results directory and a scripted simulator. Tests set
// `failure`, `worlds` and `trial_states` as plain members; the handler reads them when a request
// arrives, so they can be set after SetUp.
class BenchmarkRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "veskari-run-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so the string must be writable, and the
        // real path is in `pattern` only after the call succeeds.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        sim.set_handler([this](const Request& r) { return respond(r); });
    }
    // Removes whatever a run left in the directory. A test that renames the directory has to
    // rename it back first, or the files stay behind under the other name.
    void TearDown() override { fs::remove_all(directory); }

    // Each trial's mission reports the states in `states` from its start on,
    // then 5 (Completed) for ever.
    Action respond(const Request& r) {
        // Logged before any decision about the answer, so a call that is made to fail appears in
        // the order of events too.
        events.push_back(r.method);
        // The counter for the scripted method goes up only while the names match, so occurrence 4
        // of "load_world" is the fourth such call of the whole test, validation included. The
        // Client's closing cancel_task is exempt from scripted failures.
        if (r.method != "cancel_task" && r.method == failure.at &&
            ++remote_seen[r.method] == failure.occurrence) {
            // The failure takes the form that suits the procedure: a refused load is a normal
            // reply of false, broken metrics are a normal reply whose text does not parse, and the
            // rest get an RPC error reply. These surface as different exceptions, which the
            // RunFailure cases tell apart.
            if (r.method == "load_world") return testing::reply(r, mp::boolean(false));
            if (r.method == "get_metric_results") return testing::reply(r, mp::str("{not json"));
            return testing::reply_error(r, mp::str("simulator says no"));
        }
        // The list is built from `worlds` at the time of the call, so a test can offer further
        // names.
        if (r.method == "get_available_worlds") {
            std::string offered = mp::array_header(worlds.size());
            for (const auto& world : worlds) offered += mp::str(world);
            return testing::reply(r, offered);
        }
        if (r.method == "get_procedural_locations") return testing::reply(r, mp::array({mp::str("L")}));
        if (r.method == "load_world" || r.method == "load_mission")
            return testing::reply(r, mp::boolean(true));
        // Starting a mission takes the next trial's script from the queue and drops what was left
        // of the previous one. With no script left, the first state query already gives 5, so the
        // trial has no tick. The reply itself is the nil at the end of the function.
        if (r.method == "start_mission") {
            pending_states = trial_states.empty() ? std::deque<int>{} : trial_states.front();
            if (!trial_states.empty()) trial_states.pop_front();
        }
        // Uses up one scripted state per query. With {2, 4} the first query gives 2, the second 4,
        // and later ones 5.
        if (r.method == "get_mission_state") {
            int state = 5;
            if (!pending_states.empty()) {
                state = pending_states.front();
                pending_states.pop_front();
            }
            return testing::reply(r, mp::integer(state));
        }
        // The time goes up by one per fetch and is not reset between trials, so a tick that was
        // given stale information would show a repeated number. It is sent as a 64-bit float, the
        // other seven values as 32-bit ones.
        if (r.method == "get_mission_info") {
            return testing::reply(r, mp::array({mp::f32(0), mp::f32(0), mp::f32(0), mp::f32(0), mp::f32(0),
                                                mp::f32(0), mp::f32(0), mp::f64(++mission_time)}));
        }
        // The metrics travel as JSON text inside a string; this one parses to an empty object.
        if (r.method == "get_metric_results") return testing::reply(r, mp::str("{}"));
        if (r.method == "get_camera_names") return testing::reply(r, mp::array({}));
        // Calls whose result carries no data, such as start_mission and set_procedural_location,
        // are answered with nil.
        return testing::reply(r, mp::nil());
    }

    // With `with_entry`, the one procedural entry is what the run prints as "L 12.5 7" in a trial;
    // without it, no such line appears.
    static BenchmarkingDescription description(std::int32_t trials, bool with_entry) {
        BenchmarkingDescription d;
        d.world_name = "W";
        d.mission_name = "M";
        d.trials = trials;
        if (with_entry) d.procedural_descriptions.push_back({"L", 12.5f, 7});
        return d;
    }

    // Runs and returns what reached standard output; the exception, if any,
    // goes to `error`.
    std::string run(Scripted& algorithm, std::string* error = nullptr) {
        ::testing::internal::CaptureStdout();
        // The exception is caught here so that the capture of standard output is ended on the
        // failing path as well, and the text printed before the failure can still be checked.
        // `error` stays as it was when the run succeeds.
        try {
            algorithm.run(directory.string());
        } catch (const std::exception& e) {
            if (error == nullptr)
                ADD_FAILURE() << "run threw: " << e.what();
            else
                *error = e.what();
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // Every entry of the directory; during a run, the hidden spare beside
    // the results file unless `hidden` is false.
    std::vector<fs::path> results_files(bool hidden = true) const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(directory)) {
            // A leading dot marks the spare. Tests that check for leftovers keep the default and
            // so count it too.
            if (hidden || entry.path().filename().string()[0] != '.') files.push_back(entry.path());
        }
        return files;
    }

    // Reads the single visible results file and checks its bytes as well as its content. It may be
    // called from on_init while a run is under way, when the hidden spare is expected and left
    // out.
    json only_document() const {
        const auto files = results_files(false);
        // Throws instead of recording a failure because there is no document to return. Inside
        // on_init the exception ends the run, and the run helper then reports it.
        if (files.size() != 1) throw std::runtime_error("not exactly one results file");
        const std::string text = testing::read_file(files[0].string());
        json document = json::parse(text);
        EXPECT_EQ(serialize_results_document(document), text);  // exactly the document's layout
        return document;
    }

    MemorySimulator sim;
    std::vector<std::string> events;
    Failure failure;
    // Counts calls of the scripted remote method; it lives in the fixture, so it goes on counting
    // if a test creates several algorithms.
    std::map<std::string, int> remote_seen;
    std::vector<std::string> worlds = {"W"};
    // One inner queue per started mission, consumed from the front. A trial that fails before
    // start_mission leaves its queue in place.
    std::deque<std::deque<int>> trial_states;
    // What is left of the current mission's script.
    std::deque<int> pending_states;
    double mission_time = 0;
    fs::path directory;
};

// Runtime statistics depend on the machine: each must be a number where the
// trial ticked and null where it did not, and then counts as the expected one.
void adopt_runtimes(json& document, const json& expected) {
    for (std::size_t b = 0; b < document["Benchmarks"].size(); ++b) {
        auto& results = document["Benchmarks"][b]["Results"];
        // Stops at the shorter list, so a missing or surplus trial is left for the caller's
        // comparison of the whole documents to report.
        for (std::size_t r = 0; r < results.size() && r < expected["Benchmarks"][b]["Results"].size(); ++r) {
            for (const char* key : {"AlgorithmRuntimeMean", "AlgorithmRuntimeSTD"}) {
                const json& want = expected["Benchmarks"][b]["Results"][r][key];
                // Both statistics must be null or not null exactly as in `expected`, which must
                // contain both keys for every trial compared.
                EXPECT_EQ(results[r][key].is_null(), want.is_null()) << key << " of trial " << r;
                EXPECT_TRUE(results[r][key].is_null() || results[r][key].get<double>() >= 0.0);
                // Overwriting the measured value lets the caller compare the entire document with
                // one equality, without tolerances.
                results[r][key] = want;
            }
        }
    }
}

TEST_F(BenchmarkRunTest, ExampleRunMakesItsCallsInOrderPrintsItsLinesAndWritesItsDocument) {
    trial_states = {{2, 2, 5}, {2, 4}};  // two ticks then Completed; one tick then Failed
    Scripted algorithm(sim, events, failure);
    algorithm.add_benchmarking_description(description(2, true));
    const std::string out = run(algorithm);

    // The text is compared in full, including the missing space in "2trial(s)". The procedural
    // entry is printed again for each trial.
    EXPECT_EQ(out,
              "starting benchmark\n"
              "## Running 2trial(s) for W\n"
              "## Starting mission 'M'\n"
              "## Trial: '0'\n"
              "L 12.5 7\n"
              "## Trial: '1'\n"
              "L 12.5 7\n"
              "## Benchmark Ended\n");
    // The state is queried once right after the start, before any tick, so a mission that has
    // already ended gets no tick. Each tick then ends with the query that decides about the next
    // one: states 2, 2, 5 give two ticks.
    const std::vector<std::string> trial_prefix = {"load_world",    "set_procedural_location",
                                                   "load_mission",  "_init",
                                                   "start_mission", "get_mission_state"};
    const std::vector<std::string> tick = {"get_mission_info", "_tick", "get_camera_names",
                                           "get_mission_state"};
    const std::vector<std::string> trial_end = {"_cleanup", "get_metric_results"};
    // These three calls are the validation, made once before the first trial; its load_world comes
    // in addition to the one in each trial.
    std::vector<std::string> expected = {"get_available_worlds", "load_world", "get_procedural_locations"};
    for (const auto* part : {&trial_prefix, &tick, &tick, &trial_end, &trial_prefix, &tick, &trial_end}) {
        expected.insert(expected.end(), part->begin(), part->end());
    }
    // Compared while the algorithm still exists. The end of a Client sends cancel_task, which the
    // handler would log as well, so this equality also shows that none was sent during the run.
    EXPECT_EQ(events, expected);
    // Every set_procedural_location of every trial carries the same arguments.
    for (const auto& request : sim.requests()) {
        if (request.method != "set_procedural_location") continue;
        // The id is taken from the request itself, since it depends on how many calls came before.
        // The raw bytes also fix the number types: 12.5 goes out as a 32-bit float and 7 as a
        // small integer.
        EXPECT_EQ(request.raw,
                  mp::array({mp::fixint(0), mp::integer(request.id), mp::str("set_procedural_location"),
                             mp::array({mp::str("L"), mp::f32(12.5f), mp::fixint(7)})}));
    }
    EXPECT_THAT(algorithm.mission_infos, ElementsAre(1.0, 2.0, 3.0));  // each tick's own fetch

    // Parsed, so this compares content; only_document has already compared the layout of the
    // written text.
    const json expected_document = json::parse(testing::test_data("example_results.json"));
    json document = only_document();
    adopt_runtimes(document, expected_document);
    EXPECT_EQ(document, expected_document);
}

// Covers a description without trials and a trial without ticks. The single script {5} belongs to
// the second description, because the first one starts no mission.
TEST_F(BenchmarkRunTest, EdgeDescriptionsGiveNullStatistics) {
    trial_states = {{5}};  // ended before the first tick
    Scripted algorithm(sim, events, failure);
    algorithm.add_benchmarking_description(description(0, false));
    algorithm.add_benchmarking_description(description(1, false));
    EXPECT_EQ(run(algorithm),
              "starting benchmark\n"
              "## Running 0trial(s) for W\n## Starting mission 'M'\n"
              "## Running 1trial(s) for W\n## Starting mission 'M'\n"
              "## Trial: '0'\n"
              "## Benchmark Ended\n");
    const json document = only_document();
    EXPECT_TRUE(document["Benchmarks"][0]["CollisionPercentage"].is_null());  // 0/0
    // No trials gives an empty list, not null or a missing key.
    EXPECT_EQ(document["Benchmarks"][0]["Results"], json::array());
    const json& trial = document["Benchmarks"][1]["Results"][0];
    EXPECT_TRUE(trial["AlgorithmRuntimeMean"].is_null());
    EXPECT_TRUE(trial["AlgorithmRuntimeSTD"].is_null());
    EXPECT_EQ(trial["MissionStatus"], "Completed");
    // A trial without ticks still runs _init and _cleanup, while the description with 0 trials
    // runs no hook at all.
    EXPECT_EQ(std::count(events.begin(), events.end(), "_init"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "_tick"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "_cleanup"), 1);
}

// The simulator offers only "W". The empty output shows that the world is checked before "starting
// benchmark" is printed, and the empty directory, hidden entries included, that neither the
// results file nor its spare had been created.
TEST_F(BenchmarkRunTest, ValidationFailureLeavesNoFileAndPrintsNothing) {
    Scripted algorithm(sim, events, failure);
    BenchmarkingDescription unknown = description(1, false);
    unknown.world_name = "Elsewhere";
    algorithm.add_benchmarking_description(unknown);
    std::string error;
    EXPECT_EQ(run(algorithm, &error), "");
    EXPECT_EQ(error, "The world 'Elsewhere' does not exist.");
    EXPECT_TRUE(results_files().empty());
}

TEST_F(BenchmarkRunTest, FileHoldsEveryFinishedTrialBeforeTheNextStarts) {
    Scripted algorithm(sim, events, failure);
    for (const std::int32_t trials : {2, 0, 3})
        algorithm.add_benchmarking_description(description(trials, false));
    // What a reader finds at each trial's start: (descriptions, finished
    // trials of the last one, whether the last one has its percentage).
    std::vector<std::tuple<std::size_t, std::size_t, bool>> seen;
    // Reads the file from within the run at the start of each of the 2 + 0 + 3 trials, which gives
    // five entries in `seen`.
    algorithm.on_init = [&] {
        const json document = only_document();
        // One branch yields a temporary and the other an element, so the result is a copy, whose
        // life the reference extends to the end of the callback. The empty object stands in when
        // no description is in the file yet.
        const json& last = document["Benchmarks"].empty() ? json::object() : document["Benchmarks"].back();
        seen.emplace_back(document["Benchmarks"].size(), last.value("Results", json::array()).size(),
                          last.contains("CollisionPercentage"));
    };
    EXPECT_THAT(run(algorithm), ::testing::EndsWith("## Benchmark Ended\n"));
    using T = std::tuple<std::size_t, std::size_t, bool>;
    // The count of descriptions goes from 1 to 3: the one without trials reaches the file together
    // with the first finished trial of the third. A percentage is present once its description is
    // complete, which is why only the third entry has it.
    EXPECT_THAT(seen, ElementsAre(T{0, 0, false}, T{1, 1, false},  // first description
                                  T{1, 2, true},                   // its end; the second has no trial
                                  T{3, 1, false}, T{3, 2, false}));
    EXPECT_EQ(results_files().size(), 1u);  // the spare goes when the run ends
    const json document = only_document();
    EXPECT_EQ(document["Benchmarks"].size(), 3u);
    EXPECT_EQ(document["Benchmarks"][2]["Results"].size(), 3u);
    // Three trials without a collision give 0.0, in contrast to the null of a description with no
    // trials.
    EXPECT_EQ(document["Benchmarks"][2]["CollisionPercentage"], 0.0);
}

TEST_F(BenchmarkRunTest, FailedWriteEndsTheRunNamingThePathAndKeepsWhatWasWritten) {
    Scripted algorithm(sim, events, failure);
    algorithm.add_benchmarking_description(description(3, false));
    // A sibling path, so the rename stays within one file system and takes the files along
    // unchanged.
    const fs::path moved = directory.string() + "-moved";
    int inits = 0;
    algorithm.on_init = [&] {
        if (++inits == 2) fs::rename(directory, moved);  // the write after this trial has nowhere to go
    };
    std::string error;
    const std::string out = run(algorithm, &error);
    // Moved back before the checks, since results_files and TearDown look under the old name.
    fs::rename(moved, directory);
    // The digits and separators in the file name differ from run to run, so they are matched as a
    // pattern; the system's reason for the failed write must follow the path.
    EXPECT_THAT(error, ::testing::MatchesRegex("Cannot write the results file '" + directory.string() +
                                               "/Veskari_[-_0-9]+\\.json': No such file or directory"));
    EXPECT_EQ(results_files().size(), 1u);  // the spare went with the failure
    // The second trial ran to its end and only its write failed, so its heading is the last line
    // and there is no third _init.
    EXPECT_THAT(out, ::testing::EndsWith("## Trial: '1'\n"));
    EXPECT_EQ(std::count(events.begin(), events.end(), "_init"), 2);
    const json document = only_document();
    // The first trial was on disk before the directory moved; the second is lost with the failed
    // write.
    EXPECT_EQ(document["Benchmarks"][0]["Results"].size(), 1u);
}

TEST_F(BenchmarkRunTest, FailureWhoseResultsCannotBeWrittenLeavesAsItCameWithTheLostWrite) {
    // The second description fails in its first trial: the document then
    // differs from the file by that description, and that write fails too.
    failure = {"_tick", 2};
    // One tick per trial, so the second "_tick" of the run falls into the second description.
    trial_states = {{2}, {2}};
    Scripted algorithm(sim, events, failure);
    algorithm.add_benchmarking_description(description(1, false));
    algorithm.add_benchmarking_description(description(1, false));
    const fs::path moved = directory.string() + "-moved";
    int inits = 0;
    algorithm.on_init = [&] {
        // Strikes in the same trial but before its tick, so the directory is already gone when the
        // failing run tries to save.
        if (++inits == 2) fs::rename(directory, moved);
    };
    ::testing::internal::CaptureStdout();
    // Uses its own try block in place of the run helper, because the type of the exception and the
    // failure it carries matter here, beyond the message.
    try {
        algorithm.run(directory.string());
        ADD_FAILURE() << "the run did not fail";
    } catch (const UnsavedResults& unsaved) {
        EXPECT_THAT(unsaved.what(),
                    ::testing::StartsWith("The results file was not updated after this failure: "
                                          "Cannot write the results file '" +
                                          directory.string()));
        // The original exception is kept inside the outer one; rethrowing it shows that its type
        // and text were not changed.
        EXPECT_THAT([&] { std::rethrow_exception(unsaved.failure()); },
                    ::testing::ThrowsMessage<std::runtime_error>("_tick failed"));
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected: " << other.what();
    }
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("Ended")));
    fs::rename(moved, directory);
    const json document = only_document();  // the first description, saved after its trial
    EXPECT_EQ(document["Benchmarks"].size(), 1u);
    // The percentage is there, so the first description had been saved as complete.
    EXPECT_EQ(document["Benchmarks"][0]["CollisionPercentage"], 0.0);
}

TEST_F(BenchmarkRunTest, NamesThatAreNotUtf8AreRefusedBeforeAnyTrial) {
    worlds.push_back("W\xff");  // the simulator offers it: the run could not write it
    // Puts one bad name at a time into an otherwise valid description. The field's name is also
    // the word the error message uses.
    for (const auto& [field, value] :
         std::vector<std::pair<std::string, std::string>>{{"world_name", "W\xff"},
                                                          {"mission_name", "\xc0\x80"},
                                                          {"procedural_location", "\xed\xa0\x80"}}) {
        Scripted algorithm(sim, events, failure);
        BenchmarkingDescription d = description(1, true);
        if (field == "world_name") d.world_name = value;
        if (field == "mission_name") d.mission_name = value;
        if (field == "procedural_location") d.procedural_descriptions[0].procedural_location = value;
        algorithm.add_benchmarking_description(d);
        std::string error;
        EXPECT_EQ(run(algorithm, &error), "");
        // The message repeats the refused bytes as they are.
        EXPECT_EQ(error, "The " + field + " '" + value + "' is not valid UTF-8.");
        EXPECT_TRUE(results_files().empty());
    }
    // Counts over the three cases together: the names are refused before even the load_world that
    // belongs to validation.
    EXPECT_EQ(std::count(events.begin(), events.end(), "load_world"), 0);
}

// Pairs a text with the expected verdict. The text is a C string, so it ends at its first zero
// byte.
class Utf8 : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(Utf8, WellFormedOnly) {
    EXPECT_EQ(is_utf8(GetParam().first), GetParam().second) << ::testing::PrintToString(GetParam().first);
}

// The refused texts include sequences cut short, "\xc3" and "\xe2\x82", so the check must not read
// past the end while looking for continuation bytes. In "a\xe2\x28\xa1" the bad byte sits in the
// middle, after a valid character.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8,
    ::testing::Values(std::pair{"", true}, std::pair{"plain", true}, std::pair{"\xc3\xa4\xe2\x82\xac", true},
                      std::pair{"\xf0\x9f\x9a\x81", true}, std::pair{"\xf4\x8f\xbf\xbf", true},
                      std::pair{"\xff", false}, std::pair{"\x80", false}, std::pair{"\xc3", false},
                      std::pair{"\xc0\x80", false} /* overlong NUL */, std::pair{"\xe0\x80\xaf", false},
                      std::pair{"\xed\xa0\x80", false} /* surrogate */, std::pair{"\xf4\x90\x80\x80", false},
                      std::pair{"\xe2\x82", false}, std::pair{"a\xe2\x28\xa1", false}));

// A failure in the second description's second trial, at each step: the
// failure leaves run() unchanged, "## Benchmark Ended" is not printed, and
// the file holds the first description whole and the second with its one
// finished trial and no "CollisionPercentage".
struct FailureCase {
    // Becomes part of the test's name, so it must be unique and consist of letters, digits or
    // underscores.
    const char* label;
    Failure failure;
    const char* message;
    // The number of "_cleanup" events in the whole run: 2 when the third trial fails before its
    // cleanup, 3 when the failure comes in the cleanup or after it.
    int cleanups;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class RunFailure : public BenchmarkRunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailure, LeavesThePartialDocument) {
    // The simulator's handler and the algorithm both read this member, so one assignment scripts
    // remote and hook failures alike.
    failure = GetParam().failure;
    trial_states = {{2}, {2}, {2}};  // one tick each
    Scripted algorithm(sim, events, failure);
    algorithm.add_benchmarking_description(description(1, false));
    algorithm.add_benchmarking_description(description(2, true));
    std::string error;
    const std::string out = run(algorithm, &error);
    EXPECT_THAT(error, HasSubstr(GetParam().message));
    // A refused load_world strikes before the procedural entry is printed; the later steps fail
    // after it.
    EXPECT_THAT(out, ::testing::EndsWith("## Trial: '1'\n" +
                                         std::string(failure.at == "load_world" ? "" : "L 12.5 7\n")));
    EXPECT_EQ(std::count(events.begin(), events.end(), "_cleanup"), GetParam().cleanups);

    json expected;
    expected["Benchmarks"] = json::array();
    json first = description_to_json(description(1, false));
    // The single sample stands for the one tick, so the statistics have the same shape as the
    // run's own; adopt_runtimes then replaces the measured values with these.
    first["Results"].push_back(trial_result_to_json(false, runtime_statistics({0.0}), json::object()));
    first["CollisionPercentage"] = 0.0;
    json second = description_to_json(description(2, true));
    second["Results"].push_back(trial_result_to_json(false, runtime_statistics({0.0}), json::object()));
    expected["Benchmarks"].push_back(first);
    expected["Benchmarks"].push_back(second);
    json document = only_document();
    adopt_runtimes(document, expected);
    EXPECT_EQ(document, expected);
}

// Trials are the 1st (first description), 2nd and 3rd; validation loads W once.
INSTANTIATE_TEST_SUITE_P(
    Steps, RunFailure,
    ::testing::Values(FailureCase{"LoadWorldRefused", {"load_world", 4}, "Unknown exception", 2},
                      FailureCase{"InitThrows", {"_init", 3}, "_init failed", 2},
                      FailureCase{
                          "MissionInfoErrorReply", {"get_mission_info", 3}, "rpc::rpc_error during call", 2},
                      FailureCase{"TickThrows", {"_tick", 3}, "_tick failed", 2},
                      FailureCase{"CleanupThrows", {"_cleanup", 3}, "_cleanup failed", 3},
                      FailureCase{"MetricsAreNotJson", {"get_metric_results", 3}, "parse error", 3}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace veskari::benchmarking
