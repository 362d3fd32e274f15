#pragma once
// An in-process, scriptable stand-in for the simulator: a real TCP listener on
// an ephemeral loopback port, served by one thread. Every request is recorded
// with its exact bytes, and a handler decides what each one gets back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <msgpack.hpp>

namespace veskari::testing {

struct Request {
    std::string raw;  // the request's bytes exactly as they came
    std::int64_t id = -1;
    std::string method;
    std::shared_ptr<msgpack::object_handle> message;  // the whole decoded request

    const msgpack::object& params() const { return message->get().via.array.ptr[3]; }
};

// A Request from its exact bytes and their decoded message.
Request make_request(std::string raw, std::shared_ptr<msgpack::object_handle> message);

// What the server does with one request.
struct Action {
    enum class Then { keep_open, close, reset };
    std::vector<std::string> writes;     // written in order, `gap` apart
    std::chrono::milliseconds delay{0};  // before the first write
    std::chrono::milliseconds gap{0};
    Then then = Then::keep_open;
};

Action reply(const Request& request, const std::string& result);       // [1, id, nil, result]
Action reply_error(const Request& request, const std::string& error);  // [1, id, error, nil]
Action no_reply();
Action send_bytes(std::string bytes);
Action close_connection();  // orderly close (FIN)
Action reset_connection();  // abortive close (RST)

struct FakeSimulatorOptions {
    int backlog = 16;
    bool accept_paused = false;  // accept nothing until resume_accept()
};

class FakeSimulator {
public:
    using Handler = std::function<Action(const Request&)>;
    using Options = FakeSimulatorOptions;

    // Replies nil to everything until another handler is set.
    FakeSimulator();
    explicit FakeSimulator(Handler handler, Options options = {});
    ~FakeSimulator();  // stops serving and joins the thread

    FakeSimulator(const FakeSimulator&) = delete;
    FakeSimulator& operator=(const FakeSimulator&) = delete;

    std::uint16_t port() const { return port_; }
    void set_handler(Handler handler);
    void resume_accept();
    // While paused, requests stay unread in the socket and clients' writes
    // back up; nothing is accepted or answered meanwhile.
    void pause_reading();
    void resume_reading();

    std::vector<Request> requests() const;
    std::vector<std::int64_t> request_ids() const;
    int connections_accepted() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Peer;
    void serve();
    void wake();

    Options options_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Handler handler_;
    bool stopping_ = false;
    bool accept_paused_ = false;
    bool reading_paused_ = false;
    int accepted_ = 0;
    std::vector<Request> requests_;

    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (connects are refused).
std::uint16_t unused_port();

// A plain client connection that sends nothing; closed on destruction.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

private:
    int fd_ = -1;
};

// A listener whose accept queue is full and never drained: a connect to it
// stays pending, like one to an unreachable host.
class Blackhole {
public:
    Blackhole();
    ~Blackhole();
    std::uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<RawConnection> filler_;
};

// Threads of this process, from /proc/self/task.
int thread_count();

}  // namespace veskari::testing
