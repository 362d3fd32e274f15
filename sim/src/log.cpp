#include "log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vsim {

void log_line(const std::string& text) {
    // A pipe that reports itself writable takes PIPE_BUF bytes at once, so a
    // line that short is written whole without waiting; longer ones are cut.
    std::string line = "veskari-sim: " + text;
    if (line.size() > 4000) line.resize(4000);
    line += '\n';
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1 || !(p.revents & POLLOUT)) return;
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

}  // namespace vsim
