#pragma once
// Where a run's results go on disk: the output directory, the file's name,
// and the file itself. Only bytes cross this unit; the document's shape lives
// in results_document.hpp.
#include <cstddef>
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
//
// A new version is written into a second file beside it, fsynced, and put
// in the file's place by one atomic exchange of the two names; the directory
// is then fsynced. The version it replaces stays under the hidden name as
// the spare, and the next save writes only where the spare differs from the
// new version: a save after a trial writes the last two trials, not the
// whole document. The file's name never shows a file that is being written,
// in memory or on the disk, so this is as durable as writing every version
// into a new file. The spare is written in place only when nobody can see it
// change: its exchange is on the disk (a crash cannot bring it back under
// the file's name), it has no other name (a hard link keeps the version it
// holds), and no one holds it open (a reader that opened the previous
// version reads that version to the end). Otherwise it is left to whoever
// holds it and the version goes into a new file, whole. The hidden name
// itself, like any temporary file's, promises nothing to whoever opens it.
class ResultsFile {
public:
    // Creates the first free name for local_time in directory (no suffix,
    // then _1, _2, ...), empty. Throws std::runtime_error naming the path when
    // the file cannot be created, or naming the directory when every name of
    // that second is taken.
    ResultsFile(const std::filesystem::path& directory, const std::tm& local_time);
    // Removes the spare; the file stays.
    ~ResultsFile();

    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Replaces the content with `bytes`. `unchanged` says how many bytes at
    // the start of `bytes` are those of the last content written (0 when
    // unknown); they are not written again where the spare holds them.
    // Throws ResultsWriteError naming the path and the reason; the file then
    // keeps a complete version (the previous one unless only the final
    // flush of the directory failed) and no spare is left.
    void replace(const std::string& bytes, std::size_t unchanged = 0);

    // Removes the file, for a run that ends before anything was written into it.
    void remove() noexcept;

private:
    [[noreturn]] void fail(int error);
    bool spare_can_be_rewritten() const;
    void open_new_spare();
    void discard_spare() noexcept;

    std::filesystem::path directory_;
    int directory_fd_ = -1;
    std::filesystem::path path_;
    unsigned temporaries_ = 0;  // new spares made so far, for their names
    // The file the name shows, as this run last left it.
    int current_fd_ = -1;
    std::size_t current_size_ = 0;
    std::size_t current_matching_ = 0;  // its bytes equal to the last content
    // The spare: the version before, under a hidden name (none: fd -1).
    std::string spare_name_;
    int spare_fd_ = -1;
    std::size_t spare_size_ = 0;
    std::size_t spare_matching_ = 0;
    bool spare_retired_on_disk_ = false;  // the exchange that made it the spare is on the disk
};

}  // namespace veskari::benchmarking
