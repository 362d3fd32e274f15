// The results file on disk, through POSIX calls: O_EXCL reserves a name that
// no other run holds, and every new content goes to a temporary file that is
// fsynced and then renamed over the file, so the file is always one whole
// version of the document, on the disk as well as in the page cache.
#include "benchmarking/results_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veskari::benchmarking {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Writes all of `bytes`; false with errno set when the system refuses.
bool write_all(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Flushes the directory, so that a rename in it survives a crash of the
// machine. Where the directory cannot be opened for that, or the file system
// keeps no such state (EINVAL), the rename stands as it is.
int sync_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int status = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return status;
}

}  // namespace

std::string results_file_name(const std::tm& local_time, unsigned suffix) {
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "Veskari_%d-%m-%Y_%H-%M-%S", &local_time);
    std::string name(stamp, length);
    if (suffix > 0) name += '_' + std::to_string(suffix);
    name += ".json";
    return name;
}

std::tm local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void prepare_output_directory(const std::filesystem::path& directory) {
    const std::string& text = directory.native();
    if (text.find('\0') != std::string::npos) {
        std::string shown;
        for (const char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        throw std::runtime_error("The output directory '" + shown + "' contains a NUL character.");
    }
    if (!std::filesystem::exists(directory)) std::filesystem::create_directory(directory);
}

ResultsFile::ResultsFile(const std::filesystem::path& directory, const std::tm& local_time)
    : directory_(directory) {
    for (unsigned suffix = 0; suffix < kResultsNamesPerSecond;) {
        path_ = directory / results_file_name(local_time, suffix);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EEXIST) {  // taken, maybe by a run in the same second
            ++suffix;
            continue;
        }
        throw std::runtime_error("Cannot create the results file '" + path_.string() + "': " + reason(error));
    }
    throw std::runtime_error("Cannot create the results file in '" + directory.string() +
                             "': every name from '" + results_file_name(local_time) + "' to '" +
                             results_file_name(local_time, kResultsNamesPerSecond - 1) + "' is taken");
}

void ResultsFile::replace(const std::string& bytes) {
    // A fresh name each time, beside the file so that the rename stays
    // within one file system; hidden, and named after the file it belongs to.
    std::filesystem::path temporary;
    int fd = -1;
    for (unsigned tries = 0; fd < 0; ++tries) {
        temporary =
            directory_ / ("." + path_.filename().string() + "." + std::to_string(++temporaries_) + ".tmp");
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        // EEXIST: left behind by a run killed while it wrote.
        if ((errno != EEXIST && errno != EINTR) || tries == kResultsNamesPerSecond) fail(reason(errno));
    }
    int error = 0;
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) error = errno;
    // close() reports what a network file system could not store.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path_.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail(reason(error));
    }
    error = sync_directory(directory_);
    if (error != 0) fail(reason(error));
}

void ResultsFile::remove() noexcept { ::unlink(path_.c_str()); }

void ResultsFile::fail(const std::string& why) const {
    throw ResultsWriteError("Cannot write the results file '" + path_.string() + "': " + why);
}

}  // namespace veskari::benchmarking
