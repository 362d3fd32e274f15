// The results document: its exact bytes, the statistics that go in, and the
// file it is written to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "benchmarking/results_document.hpp"
#include "benchmarking/results_file.hpp"
#include "support/test_data.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using veskari::benchmarking::BenchmarkingDescription;
using veskari::benchmarking::description_to_json;
using veskari::benchmarking::prepare_output_directory;
using veskari::benchmarking::ProceduralGenerationDescription;
using veskari::benchmarking::results_file_name;
using veskari::benchmarking::ResultsFile;
using veskari::benchmarking::runtime_statistics;
using veskari::benchmarking::RuntimeStatistics;
using veskari::benchmarking::serialize_results_document;
using veskari::benchmarking::trial_result_to_json;

namespace {

// Three tests build on these values, two of them comparing with example_results.json, so a change
// here needs the same change in that file. 12.5 has an exact float form, so widening the radius to
// double adds no stray digits.
BenchmarkingDescription example_description() {
    BenchmarkingDescription description;
    description.world_name = "W";
    description.mission_name = "M";
    description.trials = 2;
    ProceduralGenerationDescription entry;
    entry.procedural_location = "L";
    entry.radius = 12.5f;
    entry.seed = 7;
    description.procedural_descriptions.push_back(entry);
    return description;
}

// Wraps one description in a one-element "Benchmarks" array, the outer shape that ResultsDocument
// produces, so both ways of building the text can be compared byte for byte.
json document_of(json description_document) {
    json document;
    document["Benchmarks"] = json::array();
    document["Benchmarks"].push_back(std::move(description_document));
    return document;
}

std::string read_file(const fs::path& path) { return veskari::testing::read_file(path.string()); }

// std::tm counts years from 1900 and months from 0, so month 11 is December and the time reads
// 14-12-2024 17:05:09. Using one fixed time makes file names predictable and lets tests provoke
// name clashes.
std::tm fixed_time() {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 14;
    time.tm_hour = 17;
    time.tm_min = 5;
    time.tm_sec = 9;
    return time;
}

// Gives each test its own new directory, so a results name can only be taken by something that
// test put there.
class ResultsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters in place. It therefore needs
        // a writable buffer, and dir may be set only after the call. If it fails, the ASSERT
        // leaves SetUp and GoogleTest skips the test body.
        std::string pattern = (fs::temp_directory_path() / "veskari-results-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The error_code overloads keep cleanup from throwing, for example when the directory is
        // already gone. Owner rights are added back before the removal, which needs them.
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

}  // namespace

TEST(ResultsDocument, ExampleRunGivesExactBytes) {
    json description = description_to_json(example_description());
    // The runtimes 2 and 4 give mean 3 and deviation 1; the single 5 below gives mean 5 and
    // deviation 0. One of the two trials passes true, hence the percentage 1.0 / 2.0.
    description["Results"].push_back(
        trial_result_to_json(false, runtime_statistics({2.0, 4.0}), json::parse("{}")));
    description["Results"].push_back(
        trial_result_to_json(true, runtime_statistics({5.0}), json::parse("{}")));
    description["CollisionPercentage"] = 1.0 / 2.0;

    EXPECT_EQ(serialize_results_document(document_of(description)),
              veskari::testing::test_data("example_results.json"));
}

TEST(ResultsDocument, GrowingDocumentShowsTheRunningDescriptionWithoutItsPercentage) {
    veskari::benchmarking::ResultsDocument document;
    EXPECT_EQ(document.text(), "{\n    \"Benchmarks\": []\n}\n");
    document.begin_description(example_description());
    document.add_trial_result(trial_result_to_json(false, runtime_statistics({2.0, 4.0}), json::object()));
    // The expected document is built separately and never gets a "CollisionPercentage", so the
    // comparison fails if the growing text shows one before end_description.
    json running = description_to_json(example_description());
    running["Results"].push_back(trial_result_to_json(false, runtime_statistics({2.0, 4.0}), json::object()));
    EXPECT_EQ(document.text(), serialize_results_document(document_of(running)));
    document.add_trial_result(trial_result_to_json(true, runtime_statistics({5.0}), json::object()));
    // 0.5 equals the 1.0 / 2.0 of the one-piece test, so both routes must end in the same bytes.
    document.end_description(0.5);
    EXPECT_EQ(document.text(), veskari::testing::test_data("example_results.json"));
}

// The document built trial by trial is, at every step, the document of what
// has finished written in one piece; and a save after a trial need only
// write from the end of the trial before.
TEST(ResultsDocument, BuiltTrialByTrialEqualsTheDocumentInOnePiece) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The names hold quotes, line breaks and layout-like text, which serialization escapes. Code
    // that finds its place in the document by searching for "Results" must not be misled by them.
    BenchmarkingDescription tricky = example_description();
    // Text that looks like the document's own layout, and text beyond ASCII.
    tricky.world_name = "Metsä \xe6\xa3\xae\n            \"Results\": [";
    tricky.mission_name = "\"Results\": []";
    // push_back may take an element of the same vector, even when it has to reallocate. The second
    // entry then differs from the first in its location alone.
    tricky.procedural_descriptions.push_back(tricky.procedural_descriptions[0]);
    tricky.procedural_descriptions[1].procedural_location = "\xf0\x9f\x8c\xb2 \\ \t";
    tricky.trials = 3;
    BenchmarkingDescription empty;  // no trials, no settings

    // These metrics cover an array, an object and a bare string, with empty containers and a
    // nested "Results" key inside the object. Runs below take their trials from the front of this
    // list.
    const std::vector<json> trials = {
        trial_result_to_json(false, runtime_statistics({}), json::parse("[]")),  // no tick: NaN statistics
        trial_result_to_json(true, runtime_statistics({1.0, 2.0}),
                             json::parse(R"({"path": [[0.0, 1.5], []], "z": {"a": {}, "Results": [null]},
                                             "name": "kuusi \u00e4 \ud83c\udf32", "x": -0.0})")),
        trial_result_to_json(false, {nan, nan}, json::parse("\"\\n\"")),
    };

    veskari::benchmarking::ResultsDocument document;
    // Holds finished descriptions only. The running one is added to a copy inside step, so it
    // never stays behind here in its unfinished form.
    json one_piece;
    one_piece["Benchmarks"] = json::array();
    // The test's own copy of the last saved text. It has to move together with mark_saved, or the
    // unchanged count would be checked against a different version.
    std::string saved = document.text();
    document.mark_saved();
    // Checks the text against the one-piece form, then checks that the reported unchanged prefix
    // really is shared with the last save. A null running value means that no description is open.
    // A failed ASSERT leaves this lambda, not the whole test.
    const auto step = [&](const json& running, std::size_t rewritten_at_most) {
        json expected = one_piece;
        if (!running.is_null()) expected["Benchmarks"].push_back(running);
        ASSERT_EQ(document.text(), serialize_results_document(expected));
        const std::size_t unchanged = document.unchanged_since_saved();
        // Checked before the subtraction below, which is unsigned and would wrap to a huge number
        // if unchanged were larger than the saved size.
        ASSERT_LE(unchanged, std::min(saved.size(), document.text().size()));
        EXPECT_EQ(document.text().compare(0, unchanged, saved, 0, unchanged), 0);
        // Counts the saved bytes behind the shared prefix. For the empty document of 25 bytes, the
        // first description can share at most the 21 up to the opening bracket, so at least 4 are
        // replaced, within the limit of 16.
        EXPECT_LE(saved.size() - unchanged, rewritten_at_most);
        saved = document.text();
        document.mark_saved();
    };
    // The number says how many trials are added, not what "Trials" states: the last run adds two
    // to a description that still says 3. The empty description between the others checks one that
    // closes without results.
    const std::vector<std::pair<BenchmarkingDescription, std::size_t>> run = {
        {tricky, 3}, {empty, 0}, {tricky, 2}};
    for (const auto& [description, count] : run) {
        json running = description_to_json(description);
        document.begin_description(description);
        step(running, 16);  // the document's closing lines
        for (std::size_t index = 0; index < count; ++index) {
            const json& trial = trials[index];
            running["Results"].push_back(trial);
            document.add_trial_result(trial);
            step(running, 256);  // and the description's members after its results
        }
        // One third has no finite decimal form, so this also checks that both routes print a long
        // fraction alike. The value need not match the trials added.
        running["CollisionPercentage"] = 1.0 / 3.0;
        document.end_description(1.0 / 3.0);
        one_piece["Benchmarks"].push_back(running);
        // Keys are sorted, so "CollisionPercentage" lands at the front of the description and
        // shifts everything after it. npos therefore lifts the limit on rewritten bytes. The
        // finished description must already be in one_piece, as null adds nothing.
        step(nullptr, std::string::npos);  // the description, whole
    }
}

TEST(ResultsDocument, EmptyBenchmarksLayout) {
    json document;
    document["Benchmarks"] = json::array();
    EXPECT_EQ(serialize_results_document(document), "{\n    \"Benchmarks\": []\n}\n");
}

TEST(ResultsDocument, DescriptionWithoutTrialsOrEntries) {
    BenchmarkingDescription description;  // empty names, no entries, 0 trials
    json document = description_to_json(description);
    EXPECT_FALSE(document.contains("CollisionPercentage"));
    // The caller adds the percentage, not description_to_json. With 0 trials this is 0.0 / 0.0, a
    // NaN, which appears as null below.
    document["CollisionPercentage"] = 0.0 / static_cast<double>(description.trials);
    EXPECT_EQ(serialize_results_document(document),
              "{\n"
              "    \"CollisionPercentage\": null,\n"
              "    \"MissionName\": \"\",\n"
              "    \"ProceduralGenerationSettings\": [],\n"
              "    \"Results\": [],\n"
              "    \"Trials\": 0,\n"
              "    \"WorldName\": \"\"\n"
              "}\n");
}

TEST(ResultsDocument, NumbersAsWritten) {
    auto text = [](json value) {
        json document;
        document["x"] = std::move(value);
        return serialize_results_document(document);
    };
    // JSON has no spelling for NaN or the infinities, and nlohmann::json writes them as null.
    EXPECT_EQ(text(std::numeric_limits<double>::quiet_NaN()), "{\n    \"x\": null\n}\n");
    EXPECT_EQ(text(std::numeric_limits<double>::infinity()), "{\n    \"x\": null\n}\n");
    EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "{\n    \"x\": null\n}\n");
    // A whole double keeps its ".0", so a reader can still tell it from an integer.
    EXPECT_EQ(text(3.0), "{\n    \"x\": 3.0\n}\n");
    EXPECT_EQ(text(-0.0), "{\n    \"x\": -0.0\n}\n");  // no failure out of -1 trial
    EXPECT_EQ(text(0.75), "{\n    \"x\": 0.75\n}\n");
    // The float nearest 0.1 is not the double nearest 0.1. Widening keeps the float's exact value,
    // and the extra digits are what it takes to read that double back unchanged.
    EXPECT_EQ(text(static_cast<double>(0.1f)), "{\n    \"x\": 0.10000000149011612\n}\n");
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so negating that
    // literal would not give an int.
    EXPECT_EQ(text(std::int32_t{-2147483647 - 1}), "{\n    \"x\": -2147483648\n}\n");
}

TEST(ResultsDocument, RadiusIsWidenedFromFloat) {
    BenchmarkingDescription description;
    ProceduralGenerationDescription entry;
    entry.radius = 0.1f;
    entry.seed = -3;
    // The same entry twice: duplicates are kept, not merged.
    description.procedural_descriptions = {entry, entry};
    const json document = description_to_json(description);
    const std::string text = document["ProceduralGenerationSettings"].dump();
    EXPECT_EQ(text, R"([{"Location":"","Radius":0.10000000149011612,"Seed":-3},)"
                    R"({"Location":"","Radius":0.10000000149011612,"Seed":-3}])");
}

TEST(ResultsDocument, TextStaysUtf8AndInvalidUtf8IsRefused) {
    json document;
    document["WorldName"] = "Metsä \xe6\xa3\xae";
    EXPECT_EQ(serialize_results_document(document), "{\n    \"WorldName\": \"Metsä \xe6\xa3\xae\"\n}\n");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Serialization throws instead of dropping or
    // replacing them, so a caller has to expect the exception.
    document["WorldName"] = std::string("\xff\xfe");
    EXPECT_THROW(serialize_results_document(document), json::type_error);
}

TEST(ResultsDocument, MetricsKeepTheirKindWithSortedKeys) {
    // The keys arrive as b, a and leave as a, b, while 1 stays an integer beside 2.5. No runtimes
    // means NaN statistics, written as null.
    const json trial =
        trial_result_to_json(false, runtime_statistics({}), json::parse(R"({"b": [1, 2.5], "a": "x"})"));
    EXPECT_EQ(serialize_results_document(trial),
              "{\n"
              "    \"AlgorithmRuntimeMean\": null,\n"
              "    \"AlgorithmRuntimeSTD\": null,\n"
              "    \"Metrics\": {\n"
              "        \"a\": \"x\",\n"
              "        \"b\": [\n"
              "            1,\n"
              "            2.5\n"
              "        ]\n"
              "    },\n"
              "    \"MissionStatus\": \"Completed\"\n"
              "}\n");
}

TEST(ParseMetrics, NestingIsBoundedAndStrictnessKept) {
    // nested(3) gives "[[[]]]": the depth counts the innermost, empty array too.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const int bound = veskari::benchmarking::kMaxMetricsDepth;
    const json parsed = veskari::benchmarking::parse_metrics(nested(bound));
    const json* deepest = &parsed;
    // The outermost array is level 1, so a bound of 512 takes 511 steps down to reach the empty
    // one.
    for (int level = 1; level < bound; ++level) deepest = &(*deepest)[0];
    EXPECT_EQ(*deepest, json::array());
    EXPECT_EQ(veskari::benchmarking::parse_metrics("{\"a\": [1, {\"b\": null}]} \n"),
              json::parse("{\"a\": [1, {\"b\": null}]}"));
    // bound + 1 is the first depth refused. The far deeper input must end in the same message, not
    // exhaust the stack.
    for (const int depth : {bound + 1, 30000}) {
        EXPECT_THAT([&] { veskari::benchmarking::parse_metrics(nested(depth)); },
                    ::testing::ThrowsMessage<std::runtime_error>(
                        "The simulator's metrics nest deeper than 512 levels of arrays and objects."));
    }
    // White space after the value is accepted above, but a comment is a parse error, and so is a
    // string with invalid UTF-8.
    EXPECT_THROW(veskari::benchmarking::parse_metrics("{} // note"), json::parse_error);
    EXPECT_THROW(veskari::benchmarking::parse_metrics("\"\xff\""), json::parse_error);
}

TEST(RuntimeStatistics, PopulationMeanAndDeviation) {
    // Without samples both values are NaN, not 0, so a trial without ticks cannot pass for one
    // with instant ticks.
    const RuntimeStatistics none = runtime_statistics({});
    EXPECT_TRUE(std::isnan(none.mean));
    EXPECT_TRUE(std::isnan(none.std));

    const RuntimeStatistics one = runtime_statistics({7.0});
    EXPECT_EQ(one.mean, 7.0);
    // Dividing by n gives 0 for a single sample, where n - 1 would give 0 / 0.
    EXPECT_EQ(one.std, 0.0);

    const RuntimeStatistics zeros = runtime_statistics({0.0, 0.0, 0.0});
    EXPECT_EQ(zeros.mean, 0.0);
    EXPECT_EQ(zeros.std, 0.0);

    // Divides by n, not n - 1.
    const RuntimeStatistics four = runtime_statistics({2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0});
    // The eight samples sum to 40, so the mean is 5. Their squared deviations sum to 32, and 32 /
    // 8 = 4 has the root 2. Dividing by 7 would give about 2.14.
    EXPECT_EQ(four.mean, 5.0);
    EXPECT_EQ(four.std, 2.0);
}

TEST(ResultsFileName, FormatsLocalTimeWithZeroPadding) {
    EXPECT_EQ(results_file_name(fixed_time()), "Veskari_14-12-2024_17-05-09.json");
    // The default name has no suffix; a suffix follows the time without zero padding.
    EXPECT_EQ(results_file_name(fixed_time(), 1), "Veskari_14-12-2024_17-05-09_1.json");
    EXPECT_EQ(results_file_name(fixed_time(), 12), "Veskari_14-12-2024_17-05-09_12.json");
    std::tm early{};
    early.tm_year = 2001 - 1900;
    // tm_mday counts from 1, unlike tm_mon, whose 0 already means January.
    early.tm_mday = 1;
    EXPECT_EQ(results_file_name(early), "Veskari_01-01-2001_00-00-00.json");
}

TEST_F(ResultsFileTest, ResultsFileNeverReusesAName) {
    const fs::path first = dir / "Veskari_14-12-2024_17-05-09.json";
    { std::ofstream(first) << "earlier run"; }
    {
        // The constructor claims its name by creating the file at once. That is why third, made
        // while second is still unwritten, moves on to _2.
        ResultsFile second(dir, fixed_time());
        EXPECT_EQ(second.path(), dir / "Veskari_14-12-2024_17-05-09_1.json");
        ResultsFile third(dir, fixed_time());
        EXPECT_EQ(third.path(), dir / "Veskari_14-12-2024_17-05-09_2.json");
        third.replace("third\n");
        second.replace("second\n");
    }
    EXPECT_EQ(read_file(first), "earlier run");
    EXPECT_EQ(read_file(dir / "Veskari_14-12-2024_17-05-09_1.json"), "second\n");
    EXPECT_EQ(read_file(dir / "Veskari_14-12-2024_17-05-09_2.json"), "third\n");
}

TEST_F(ResultsFileTest, ResultsFileExistsAndIsEmptyUntilWritten) {
    {
        ResultsFile file(dir / "", fixed_time());  // trailing separator
        EXPECT_EQ(file.path(), dir / "Veskari_14-12-2024_17-05-09.json");
        EXPECT_TRUE(fs::exists(file.path()));
        EXPECT_EQ(fs::file_size(file.path()), 0u);
    }  // released unwritten
    // Destruction keeps a file that was never written. It stays behind empty and its name remains
    // taken.
    EXPECT_EQ(fs::file_size(dir / "Veskari_14-12-2024_17-05-09.json"), 0u);
}

// Each version is given with how much of it the last one shares; the file
// holds exactly the last version, whatever the version before it left in
// the spare.
TEST_F(ResultsFileTest, ReplaceSwapsInTheWholeContentAndLeavesNothingBeside) {
    // Builds a new directory_iterator on each call, so every count reflects the directory at that
    // moment.
    const auto entries = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };
    const std::string mib(1 << 20, 'x');
    // Each number is the count of leading bytes shared with the version before: "xxxxshort" keeps
    // 4 bytes of the long run of x, and the 7 marks a pure append. The 9 exceeds the 8 bytes of
    // its content, so replace must cope with a count past the end. Going from long to short also
    // checks that no old tail survives.
    const std::vector<std::pair<std::string, std::size_t>> versions = {
        {"{\n    \"Benchmarks\": []\n}\n", 0},
        {mib, 0},
        {mib + "yz", mib.size()},
        {"xxxxshort\n", 4},
        {"xxxxAB\n", 4},
        {"xxxxAB\nC", 7},
        {"xxxxAB\nC", 9},
        {"", 0},
        {"new\n", 0},
    };
    {
        ResultsFile file(dir, fixed_time());
        const auto mode = fs::status(file.path()).permissions();
        for (const auto& [content, unchanged] : versions) {
            file.replace(content, unchanged);
            EXPECT_EQ(read_file(file.path()), content);
            EXPECT_EQ(fs::status(file.path()).permissions(), mode);  // as the run created it
            // The file and, where the file system can exchange names, its spare.
            EXPECT_LE(entries(), 2);
        }
    }
    // Once the ResultsFile is destroyed its spare must be gone too, leaving the results file
    // alone.
    EXPECT_EQ(entries(), 1);
}

// A version that someone still reads, or has linked to, is never written
// again: the next save makes a new spare instead of reusing it.
TEST_F(ResultsFileTest, VersionsHeldOpenOrLinkedStayAsTheyWere) {
    ResultsFile file(dir, fixed_time());
    file.replace("version 1\n");
    // Opening the stream reads nothing yet. Its bytes are fetched after all later saves, so it
    // would show a newer version if the file it holds had been written again.
    std::ifstream reader(file.path(), std::ios::binary);
    // 8 is the length of "version ", the part that all versions here share. The later numbers stay
    // at one digit.
    file.replace("version 2\n", 8);
    fs::create_hard_link(file.path(), dir / "kept");
    for (int later = 3; later < 7; ++later) {
        const std::string content = "version " + std::to_string(later) + "\n";
        file.replace(content, 8);
        EXPECT_EQ(read_file(file.path()), content);
    }
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "version 1\n");
    EXPECT_EQ(read_file(dir / "kept"), "version 2\n");
}

TEST_F(ResultsFileTest, FailedReplaceNamesThePathAndKeepsTheLastContent) {
    ResultsFile file(dir, fixed_time());
    file.replace("first\n");
    // Stale temporary files of a killed run are stepped over.
    { std::ofstream(dir / ".Veskari_14-12-2024_17-05-09.json.2.tmp") << "stale"; }
    // The stale file already holds a temporary name, yet the save must succeed.
    file.replace("second\n");
    EXPECT_EQ(read_file(file.path()), "second\n");

    // With the directory gone, no temporary file can be made.
    const fs::path moved = dir.string() + "-moved";
    fs::rename(dir, moved);
    EXPECT_THAT(
        [&] { file.replace("third\n"); },
        ::testing::ThrowsMessage<veskari::benchmarking::ResultsWriteError>(
            "Cannot write the results file '" + file.path().string() + "': No such file or directory"));
    // Moved back before the check, and so that TearDown, which knows only the old path, finds the
    // directory to remove.
    fs::rename(moved, dir);
    EXPECT_EQ(read_file(file.path()), "second\n");
}

TEST_F(ResultsFileTest, UncreatableResultsFileNamesThePath) {
    // A regular file in place of the directory makes the system report "Not a directory", and the
    // message must carry the path as well as that reason.
    const fs::path regular = dir / "plain-file";
    { std::ofstream(regular) << "x"; }
    try {
        ResultsFile file(regular, fixed_time());
        FAIL() << "created " << file.path();
    } catch (const std::runtime_error& error) {
        const std::string expected = "Cannot create the results file '" +
                                     (regular / "Veskari_14-12-2024_17-05-09.json").string() +
                                     "': Not a directory";
        EXPECT_EQ(error.what(), expected);
    }
    if (geteuid() != 0) {  // root writes anywhere
        const fs::path locked = dir / "locked";
        fs::create_directory(locked);
        // Read and search rights without write: names inside can be looked up, but no file can be
        // created.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(ResultsFile(locked, fixed_time()), std::runtime_error);
    }
}

TEST_F(ResultsFileTest, OutputDirectoryIsCreatedOneLevelDeep) {
    prepare_output_directory(dir / "new");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    prepare_output_directory(dir / "new");  // exists: nothing to do

    // Only the last path component is created. A missing parent is an error, and nothing is left
    // behind.
    EXPECT_THROW(prepare_output_directory(dir / "missing" / "child"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    const fs::path regular = dir / "plain-file";
    { std::ofstream(regular) << "x"; }
    // An existing regular file passes here; the failure comes later, when ResultsFile tries to
    // create its file inside it.
    EXPECT_NO_THROW(prepare_output_directory(regular));  // exists, whatever it is
}

TEST_F(ResultsFileTest, NulInTheOutputDirectoryIsRefused) {
    // The system would see the path cut at the NUL: an existing directory.
    const std::string path = dir.string() + std::string("\0x", 2);
    EXPECT_THAT([&] { prepare_output_directory(path); },
                ::testing::ThrowsMessage<std::runtime_error>("The output directory '" + dir.string() +
                                                             "\\0x' contains a NUL character."));
}

TEST_F(ResultsFileTest, EveryNameOfTheSecondTakenIsRefused) {
    // Suffix 0 is the plain name, so the loop takes that one and then _1 up to _999, the last name
    // in the expected message. One free name would let the constructor succeed.
    for (unsigned suffix = 0; suffix < veskari::benchmarking::kResultsNamesPerSecond; ++suffix) {
        std::ofstream(dir / results_file_name(fixed_time(), suffix)) << "taken";
    }
    EXPECT_THAT([&] { ResultsFile file(dir, fixed_time()); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    "Cannot create the results file in '" + dir.string() +
                    "': every name from 'Veskari_14-12-2024_17-05-09.json' to "
                    "'Veskari_14-12-2024_17-05-09_999.json' is taken"));
}
