#pragma once
// Where a run's results go on disk: the output directory, the file's name,
// and the file itself. Only bytes cross this unit; the document's shape lives
// in results_document.hpp.
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace veskari::benchmarking {

// "Veskari_%d-%m-%Y_%H-%M-%S.json", or with "_<suffix>" before ".json" when
// suffix is above 0.
std::string results_file_name(const std::tm& local_time, unsigned suffix = 0);

// Names tried for one second before a run gives up: no suffix, then _1 up to
// _999. Only a directory that already holds all of them runs out.
inline constexpr unsigned kResultsNamesPerSecond = 1000;

// The local time now, for the results file name.
std::tm local_time_now();

// Makes sure the output directory exists: creates one level if it is missing.
// A path holding a NUL character is refused with std::runtime_error (the
// system would cut it there). File-system failures leave as
// std::filesystem::filesystem_error.
void prepare_output_directory(const std::filesystem::path& directory);

// The results file could not be written; what() names the path and the reason.
class ResultsWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run's results file. Its name is reserved exclusively when it is made: an
// existing file is never opened, so a run can neither overwrite an earlier
// run's results nor race a concurrent one. Its content is only ever replaced
// whole and durably, so a reader, or whatever is left after a crash or a
// kill, finds one complete version of it.
class ResultsFile {
public:
    // Creates the first free name for local_time in directory (no suffix,
    // then _1, _2, ...), empty. Throws std::runtime_error naming the path when
    // the file cannot be created, or naming the directory when every name of
    // that second is taken.
    ResultsFile(const std::filesystem::path& directory, const std::tm& local_time);

    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Replaces the content with `bytes`: a temporary file beside it is
    // written, flushed to the disk and renamed over it, and the directory is
    // flushed too. Throws ResultsWriteError naming the path and the reason;
    // the file then keeps its previous content and no temporary file is left.
    void replace(const std::string& bytes);

    // Removes the file, for a run that ends before anything was written into it.
    void remove() noexcept;

private:
    [[noreturn]] void fail(const std::string& reason) const;

    std::filesystem::path directory_;
    std::filesystem::path path_;
    unsigned temporaries_ = 0;  // temporary files made so far, for their names
};

}  // namespace veskari::benchmarking
