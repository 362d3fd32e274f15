// The results file on disk, through POSIX calls: O_EXCL reserves a name that
// no other run holds.
#include "benchmarking/results_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veskari::benchmarking {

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
    if (!std::filesystem::exists(directory)) std::filesystem::create_directory(directory);
}

ResultsFile::ResultsFile(const std::filesystem::path& directory, const std::tm& local_time) {
    unsigned suffix = 0;
    for (;;) {
        path_ = directory / results_file_name(local_time, suffix);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EEXIST) {  // taken, maybe by a run in the same second
            ++suffix;
            continue;
        }
        throw std::runtime_error("Cannot create the results file '" + path_.string() + "': " + std::strerror(error));
    }
}

ResultsFile::~ResultsFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool ResultsFile::write_and_close(const std::string& bytes) noexcept {
    if (fd_ < 0) return false;
    bool complete = true;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            complete = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd_) != 0) complete = false;
    fd_ = -1;
    return complete;
}

}  // namespace veskari::benchmarking
