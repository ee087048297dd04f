// A service for protocols of the simulator's own, over TCP or a socket its
// settings open. One thread receives every request without waiting on any
// connection (an epoll loop): idle or slow connections cost a descriptor
// and their bytes, never a thread. Once a request is whole (as the
// protocol's whole() says), or its time is up, or the peer closed, a small
// pool of threads answers it; the loop then lingers on the connection until
// the peer closes, so that the answer is not lost to a reset.
//
// At most max_connections are held at once (receiving or lingering): a new
// one crowds out the oldest, lingering ones first, so that a crowd of idle
// connections can never keep a caller out. Each connection leaves one log
// line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "sim_listener.h"
#include "sim_service.h"
#include "sim_stream.h"

namespace sim
{

class acceptor : public service
{
  public:
    struct protocol {
        // Whether the bytes received so far on fd are a whole request, or
        // one refused already: no more need to be received.
        std::function<bool(int fd, const std::string &received)> whole;
        // Answer the request received on fd (which stays the acceptor's);
        // every wait must also end when abort_fd becomes readable (the
        // simulator is stopping). Returns the text of the log line.
        std::function<std::string(int fd, int abort_fd, std::string received, reception after)>
            serve;
    };

    struct settings {
        std::string address = "127.0.0.1";
        int port = 0;                             // 0: any free port
        size_t max_connections = 1024;            // held at once
        size_t workers = 8;                       // threads answering whole requests
        std::chrono::milliseconds timeout{10000}; // to receive one whole request
        size_t max_request = size_t{17} << 20;    // bytes received before it counts as whole
        std::string name = "";                    // starts the acceptor's own log texts
        // Instead of TCP on address and port: the listening socket this makes.
        open_fn open;
        // The log's name for the peer of an accepted connection (fd); by
        // default its address.
        std::function<std::string(int fd, const sockaddr *peer)> peer_name;
        // A socket file that goes away once the listening socket is closed.
        std::string socket_file;
    };

    acceptor(const settings &s, protocol p);
    ~acceptor() override;

    bool start(std::string &error) override;
    std::string endpoint() const override { return endpoint_; }
    void stop_accepting() override;
    size_t running() const override { return receiving_busy_.load() + answering_.load(); }
    void stop() override;

  private:
    struct connection {
        int fd;
        std::string peer;
        std::chrono::steady_clock::time_point deadline;
        std::string received;
        bool lingering = false;
    };
    struct job {
        int fd;
        std::string peer;
        std::string received;
        reception after;
    };

    void loop();
    void wait_events();
    void expire();
    void take_returned();
    void accept_new();
    void receive(std::list<connection>::iterator c);
    void linger_on(std::list<connection>::iterator c);
    void hand_over(std::list<connection>::iterator c, reception after);
    void forget(std::list<connection>::iterator c);
    void crowd_out();
    void arm_listener(bool on);
    void close_listener();
    void end_all();
    void work();
    void wake();

    settings settings_;
    protocol protocol_;
    std::string endpoint_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;  // an event for the loop: a stop, or a connection to linger on
    int abort_fd_ = -1; // readable once running answers must end at once
    bool listen_armed_ = false;
    std::list<connection> receiving_;       // oldest first, so in order of deadline
    std::list<connection> lingering_;       // likewise
    std::atomic<size_t> receiving_busy_{0}; // receiving connections that sent something
    std::atomic<size_t> answering_{0};      // handed to the workers, not yet answered
    std::atomic<bool> stop_accepting_{false};
    std::atomic<bool> stopping_{false};
    std::thread loop_thread_;

    std::mutex lock_; // guards what follows
    std::condition_variable work_ready_, listener_closed_;
    std::deque<job> jobs_;
    std::vector<int> returned_; // answered connections for the loop to linger on
    bool listening_ = false;    // the listening socket is open
    bool loop_done_ = false;
    std::vector<std::thread> workers_;
};

} // namespace sim
