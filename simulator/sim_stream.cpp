// A connection of the simulator's non-HTTP listeners, under a deadline.

#include "sim_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim
{

namespace
{

using clock_type = std::chrono::steady_clock;

// fill grows buffer_ by this much for each recv, then trims it back to what arrived.
constexpr size_t receive_piece = 65536;

} // namespace

void stream::deadline_in(std::chrono::milliseconds span)
{
    // The deadline is absolute, so several reads and waits after this share one span.
    deadline_ = clock_type::now() + span;
}

bool stream::fail(const std::string &why)
{
    why_ = why;
    return false;
}

bool stream::wait(short events)
{
    // Each round polls fd and abort_fd for what is left of the deadline, but at most 60 s. An
    // EINTR or an empty round loops and measures again, so the deadline holds however often poll
    // returns early.
    while (true) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_type::now());
        if (left.count() <= 0) {
            timed_out_ = true;
            return fail("timed out");
        }
        pollfd fds[2] = {{fd_, events, 0}, {abort_fd_, POLLIN, 0}};
        int rc = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (rc < 0 && errno != EINTR)
            return fail(strerror(errno));
        // A ready abort_fd wins over a ready fd. A negative abort_fd is ignored by poll, so such a
        // stream never stops early.
        if (rc > 0 && fds[1].revents)
            return fail("server stopping");
        if (rc > 0 && fds[0].revents)
            return true;
    }
}

// A read past the bytes received before: fails as receiving ended.
bool stream::past_reception()
{
    // Each ending sets the flag the protocol code tests: closed sets ended_, timed_out sets
    // timed_out_ and more sets starved_. stopping sets none, so the exchange is dropped without an
    // answer.
    switch (after_) {
    case reception::closed:
        ended_ = true;
        return fail("closed early");
    case reception::timed_out:
        timed_out_ = true;
        return fail("timed out");
    case reception::stopping:
        return fail("server stopping");
    case reception::more:
        starved_ = true;
        return fail("more to come");
    case reception::open:
        break;
    }
    return true;
}

bool stream::fill()
{
    // A stream not left open never touches fd once the received bytes are used up.
    if (after_ != reception::open)
        return past_reception();
    while (true) {
        size_t old = buffer_.size();
        buffer_.resize(old + receive_piece);
        ssize_t n = recv(fd_, buffer_.data() + old, receive_piece, MSG_DONTWAIT);
        // n is -1 on error, so taking the max with 0 trims the unused part of the piece away in
        // every case.
        buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0)
            return true;
        if (n == 0) {
            ended_ = true;
            return fail("closed early");
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fail(strerror(errno));
        if (!wait(POLLIN))
            return false;
    }
}

bool stream::read_line(std::string &line, size_t max)
{
    size_t scanned = 0;
    size_t end;
    // scanned resumes the LF search where the last one stopped, so each byte is searched only
    // once.
    while ((end = buffer_.find('\n', scanned)) == std::string::npos) {
        if (buffer_.size() >= max) {
            too_long_ = true;
            return fail("line over " + std::to_string(max) + " bytes");
        }
        scanned = buffer_.size();
        if (!fill())
            return false;
    }
    // max counts the line with its LF. With max 5, "abcd\n" is taken but "abcde\n" is refused;
    // without an LF, a buffer already holding max bytes is refused before any wait.
    if (end + 1 > max) {
        too_long_ = true;
        return fail("line over " + std::to_string(max) + " bytes");
    }
    line.assign(buffer_, 0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool stream::read_bytes(std::string &out, size_t n)
{
    while (buffer_.size() < n) {
        if (!fill())
            return false;
    }
    out.assign(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

bool stream::send_all(std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a signal. A partial send only
        // advances the view, and a full socket waits for POLLOUT.
        ssize_t n = send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return fail(strerror(errno));
        if (!wait(POLLOUT))
            return false;
    }
    return true;
}

} // namespace sim
