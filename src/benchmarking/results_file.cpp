// The results file on disk, through POSIX and Linux calls: O_EXCL reserves a
// name that no other run holds, and every new content goes to another file
// that is fsynced and then exchanged with the file, so the file is always one
// whole version of the document, on the disk as well as in the page cache.
#include "benchmarking/results_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace veskari::benchmarking {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Writes bytes [from, size) of `bytes` at the same offsets; false with errno
// set when the system refuses.
bool write_from(int fd, const std::string& bytes, std::size_t from) {
    while (from < bytes.size()) {
        const ssize_t written =
            ::pwrite(fd, bytes.data() + from, bytes.size() - from, static_cast<off_t>(from));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        from += static_cast<std::size_t>(written);
    }
    return true;
}

// Flushes the directory, so that a rename in it survives a crash of the
// machine: 0 when done. Where the directory cannot be opened for that, or
// the file system keeps no such state (EINVAL), the rename stands as it is
// and `done` stays false.
int sync_directory(const std::filesystem::path& directory, bool& done) {
    done = false;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int status = 0;
    if (::fsync(fd) == 0) {
        done = true;
    } else if (errno != EINVAL) {
        status = errno;
    }
    ::close(fd);
    return status;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the directory open as `directory` names the file open as `fd`.
bool names(int directory, const std::string& name, int fd) {
    struct stat named {};
    struct stat held {};
    return ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           same_file(named, held);
}

// Whether no open file description of the file exists but `fd`, in any
// process. The kernel grants a write lease only then; it is let go at once,
// since the question is all that is wanted. An open by someone else while
// it is held breaks it, which signals the holder: SIGURG, which is ignored
// unless a program asks for it, instead of SIGIO, which would end the
// process. Letting a lease go resets the signal, so it is set every time.
// Where leases are not to be had (a network file system), the answer is no.
bool only_open_here(int fd) {
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

// Puts the file at `from` in the place of the one at `to`, which takes the
// name `from`: true. Where the file system cannot exchange names, or `to`
// is gone, `from` is renamed over `to` instead: false. Sets `error` on failure.
bool exchange_or_rename(const std::filesystem::path& from, const std::filesystem::path& to, int& error) {
    error = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT) {
        error = errno;
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) error = errno;
    return false;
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
        current_fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        int error = errno;
        if (current_fd_ >= 0) {
            // Only to find the spare again where the directory has gone
            // since: every write goes by the paths.
            directory_fd_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (directory_fd_ >= 0) return;
            error = errno;
            ::close(current_fd_);
            ::unlink(path_.c_str());
            current_fd_ = -1;
        }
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

ResultsFile::~ResultsFile() {
    discard_spare();
    ::close(current_fd_);
    if (directory_fd_ >= 0) ::close(directory_fd_);
}

void ResultsFile::replace(const std::string& bytes, std::size_t unchanged) {
    unchanged = std::min(unchanged, bytes.size());
    current_matching_ = std::min(current_matching_, unchanged);
    spare_matching_ = std::min(spare_matching_, unchanged);
    if (spare_fd_ >= 0 && !spare_can_be_rewritten()) discard_spare();
    if (spare_fd_ < 0) open_new_spare();

    // Only the spare is written, and it is complete on the disk before the
    // file's name shows it.
    const std::size_t from = spare_matching_;
    spare_matching_ = 0;  // unknown until it is written whole
    int error = 0;
    if (!write_from(spare_fd_, bytes, from)) error = errno;
    if (error == 0 && spare_size_ > bytes.size() &&
        ::ftruncate(spare_fd_, static_cast<off_t>(bytes.size())) != 0)
        error = errno;
    if (error == 0 && ::fsync(spare_fd_) != 0) error = errno;
    bool exchanged = false;
    if (error == 0) exchanged = exchange_or_rename(directory_ / spare_name_, path_, error);
    if (error != 0) fail(error);

    std::swap(current_fd_, spare_fd_);
    spare_size_ = current_size_;
    spare_matching_ = current_matching_;
    current_size_ = current_matching_ = bytes.size();
    if (!exchanged) {  // the previous version is gone; the next save starts a new spare
        ::close(spare_fd_);
        spare_fd_ = -1;
    }
    // Until the exchange is on the disk, a crash may bring the previous
    // version back under the file's name: it must not be written meanwhile.
    bool synced = false;
    error = sync_directory(directory_, synced);
    spare_retired_on_disk_ = synced;
    if (error != 0) fail(error);
}

bool ResultsFile::spare_can_be_rewritten() const {
    struct stat held {};
    return spare_retired_on_disk_ && ::fstat(spare_fd_, &held) == 0 && held.st_nlink == 1 &&
           names(directory_fd_, spare_name_, spare_fd_) && only_open_here(spare_fd_);
}

void ResultsFile::open_new_spare() {
    // A fresh name each time, beside the file so that the exchange stays
    // within one file system; hidden, and named after the file it belongs to.
    for (unsigned tries = 0;; ++tries) {
        spare_name_ = "." + path_.filename().string() + "." + std::to_string(++temporaries_) + ".tmp";
        spare_fd_ = ::open((directory_ / spare_name_).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (spare_fd_ >= 0) break;
        // EEXIST: left behind by a run killed while it wrote.
        if ((errno != EEXIST && errno != EINTR) || tries == kResultsNamesPerSecond) fail(errno);
    }
    spare_size_ = spare_matching_ = 0;
    spare_retired_on_disk_ = true;  // never shown: nothing to wait for
}

// The spare's name goes only if it still names the spare, and whoever holds
// the spare open keeps it.
void ResultsFile::discard_spare() noexcept {
    if (spare_fd_ < 0) return;
    if (names(directory_fd_, spare_name_, spare_fd_)) ::unlinkat(directory_fd_, spare_name_.c_str(), 0);
    ::close(spare_fd_);
    spare_fd_ = -1;
}

void ResultsFile::remove() noexcept { ::unlink(path_.c_str()); }

// After a failure nothing is assumed of what is on the disk: the spare goes,
// and the next save writes the whole content.
void ResultsFile::fail(int error) {
    discard_spare();
    current_matching_ = 0;
    throw ResultsWriteError("Cannot write the results file '" + path_.string() + "': " + reason(error));
}

}  // namespace veskari::benchmarking
