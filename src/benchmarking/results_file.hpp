#pragma once
// Where a run's results go on disk: the output directory, the file's name,
// and the file itself. Only bytes cross this unit; the document's shape lives
// in results_document.hpp.
#include <ctime>
#include <filesystem>
#include <string>

namespace veskari::benchmarking {

// "Veskari_%d-%m-%Y_%H-%M-%S.json", or with "_<suffix>" before ".json" when
// suffix is above 0.
std::string results_file_name(const std::tm& local_time, unsigned suffix = 0);

// The local time now, for the results file name.
std::tm local_time_now();

// Makes sure the output directory exists: creates one level if it is missing.
// File-system failures leave as std::filesystem::filesystem_error.
void prepare_output_directory(const std::filesystem::path& directory);

// A results file created exclusively: an existing file is never opened, so a
// run can neither truncate an earlier run's results nor race a concurrent one.
class ResultsFile {
public:
    // Creates the first free name for local_time in directory (no suffix, then
    // _1, _2, ...), empty. Throws std::runtime_error naming the path when the
    // file cannot be created.
    ResultsFile(const std::filesystem::path& directory, const std::tm& local_time);
    ~ResultsFile();

    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes the bytes and closes the file. Later calls do nothing.
    // Returns false when the data could not be written out in full.
    bool write_and_close(const std::string& bytes) noexcept;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace veskari::benchmarking
