// A connection of the simulator's non-HTTP listeners: buffered reads of
// lines and counted bytes, and whole sends, every wait bounded by one
// deadline and ended at once when the server stops.
//
// The acceptor receives each request without a thread (sim_acceptor.h) and
// hands the bytes it received to a stream, with how receiving ended: the
// protocol code then reads them as if from the connection, and a read past
// them fails as the end of receiving says.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace sim
{

// How receiving a request ended, as a stream takes it on.
enum class reception {
    open,      // still open: reads past the received bytes wait on the connection
    closed,    // the peer closed
    timed_out, // the request's time was up
    stopping,  // the server is stopping
    more,      // only a look at what came so far: reads past it fail as starved()
};

class stream
{
  public:
    // fd: a connected non-blocking socket (the caller's to close);
    // abort_fd: readable once running exchanges must end; received: bytes
    // already taken from fd, read first; after: what a read past them meets.
    stream(int fd, int abort_fd, std::string received = {}, reception after = reception::open)
        : fd_(fd), abort_fd_(abort_fd), buffer_(std::move(received)), after_(after)
    {
    }
    stream(const stream &) = delete;
    stream &operator=(const stream &) = delete;

    int fd() const { return fd_; }

    // Every later wait ends at now + span.
    void deadline_in(std::chrono::milliseconds span);

    // One line without its LF (and a CR before it). False at the end of the
    // stream, on failure, time-out or stop (see why()), or when no LF comes
    // within max bytes (too_long() then).
    bool read_line(std::string &line, size_t max);

    // Exactly n bytes; false as read_line.
    bool read_bytes(std::string &out, size_t n);

    bool send_all(std::string_view data);

    bool timed_out() const { return timed_out_; }
    bool too_long() const { return too_long_; }
    bool ended() const { return ended_; }     // the peer closed before a read was whole
    bool starved() const { return starved_; } // a look (reception::more) needed more bytes
    const std::string &why() const { return why_; }

  private:
    bool fill(); // receive more into buffer_
    bool past_reception();
    bool wait(short events);
    bool fail(const std::string &why);

    int fd_;
    int abort_fd_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now();
    std::string buffer_; // received, not yet taken
    reception after_;
    bool timed_out_ = false;
    bool starved_ = false;
    bool too_long_ = false;
    bool ended_ = false;
    std::string why_;
};

} // namespace sim
