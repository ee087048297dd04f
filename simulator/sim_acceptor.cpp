// One receiving loop and a few answering threads per service.

#include "sim_acceptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_log.h"

namespace sim
{

namespace
{

using clock_type = std::chrono::steady_clock;

// How long an answered connection is kept open for the peer to close it.
constexpr auto linger_time = std::chrono::milliseconds(2000);
constexpr size_t receive_piece = 65536;
// Each readiness event reads at most 4 × 65536 = 262144 bytes from one connection before the loop
// moves on. Because watch() registers without EPOLLET, the descriptor stays level-triggered, so
// unread bytes bring it back in the next wait.
constexpr size_t receive_round = 4 * receive_piece; // per event, for fairness
// At most 64 accepts per listener event. Connections still pending stay reported by the
// level-triggered listener and are taken in a later round.
constexpr int accept_round = 64;

// Markers of the loop's own descriptors in epoll's data.
char wake_marker, listen_marker;

// Adds 1 to the eventfd's counter, which makes it readable. The write is retried only when a
// signal interrupts it.
void post_event(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR)
        ;
}

// A single read of an eventfd created without EFD_SEMAPHORE resets its counter to zero, so any
// number of wakes posted since the last drain collapse into one.
void drain_event(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR)
        ;
}

// Registers fd for reading. The data pointer is the tag wait_events() dispatches on: one of the
// two markers, or the address of a connection in its std::list. That address stays put until the
// node is erased.
bool watch(int epoll_fd, int fd, void *data)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = data;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0;
}

} // namespace

acceptor::acceptor(const settings &s, protocol p) : settings_(s), protocol_(std::move(p)) {}

// stop() joins every thread before the descriptors close, so no thread can still use them. The
// listening socket is closed through close_listener(), not here.
acceptor::~acceptor()
{
    stop();
    for (int fd : {epoll_fd_, wake_fd_, abort_fd_}) {
        if (fd >= 0)
            close(fd);
    }
}

// Order: epoll and both eventfds, then the listening socket, then the workers, then the loop
// thread. On failure it returns false with error filled in; the destructor closes whatever was
// made.
bool acceptor::start(std::string &error)
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    abort_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Only wake_fd_ is watched by the loop. abort_fd_ is passed to the protocol's serve() so that
    // its waits can end.
    if (epoll_fd_ < 0 || wake_fd_ < 0 || abort_fd_ < 0 ||
        !watch(epoll_fd_, wake_fd_, &wake_marker)) {
        error = std::string("epoll: ") + strerror(errno);
        return false;
    }
    open_fn open = settings_.open ? settings_.open : tcp_opener(settings_.address, settings_.port);
    listen_fd_ = open(endpoint_, error);
    if (listen_fd_ < 0)
        return false;
    listening_ = true;
    arm_listener(true);
    // At least one worker is started even when settings ask for zero.
    for (size_t i = 0; i < std::max<size_t>(settings_.workers, 1); i++)
        workers_.emplace_back(&acceptor::work, this);
    loop_thread_ = std::thread(&acceptor::loop, this);
    return true;
}

void acceptor::wake()
{
    // Before start() has made the eventfd there is no loop to wake.
    if (wake_fd_ >= 0)
        post_event(wake_fd_);
}

// While the loop thread runs, only it touches the listening socket and the epoll set. So this only
// sets a flag, wakes the loop, and waits until close_listener() clears listening_ under the same
// lock.
void acceptor::stop_accepting()
{
    std::unique_lock<std::mutex> guard(lock_);
    if (!listening_)
        return;
    // Without a loop thread nothing else will close the listener, so it is closed here, after the
    // lock is released, because close_listener() takes the lock itself.
    if (!loop_thread_.joinable()) {
        guard.unlock();
        close_listener();
        return;
    }
    stop_accepting_ = true;
    wake();
    listener_closed_.wait(guard, [this] { return !listening_; });
}

// The order matters. The listener closes first. stopping_ and abort_fd_ end the loop and any
// serve() still waiting. The loop is joined, which runs end_all(). Only then does loop_done_ let
// workers exit once the job queue is empty. Descriptors still left in returned_ are closed last.
void acceptor::stop()
{
    stop_accepting();
    stopping_ = true;
    if (abort_fd_ >= 0)
        post_event(abort_fd_);
    wake();
    if (loop_thread_.joinable())
        loop_thread_.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        loop_done_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
    for (int fd : returned_)
        close(fd);
    returned_.clear();
}

// ---- the loop

void acceptor::loop()
{
    while (!stopping_) {
        if (stop_accepting_)
            close_listener();
        take_returned();
        expire();
        // New connections are accepted only while fewer than max_connections answers are with the
        // workers. Otherwise callers wait in the listen backlog.
        arm_listener(answering_.load() < settings_.max_connections);
        wait_events();
    }
    end_all();
}

void acceptor::wait_events()
{
    // The timeout runs to the earliest deadline. Each list is in deadline order, so its front is
    // enough. For example, a front due in 1.2 ms gives 2 ms, one already past gives 0, and empty
    // lists leave -1 (wait without end).
    int timeout = -1;
    auto now = clock_type::now();
    for (const std::list<connection> *held : {&receiving_, &lingering_}) {
        if (held->empty())
            continue;
        // Rounding up keeps the loop from waking just before the deadline and spinning until it
        // comes.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(held->front().deadline - now);
        int ms = static_cast<int>(std::max<long long>(left.count(), 0));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    epoll_event events[64];
    int n = epoll_wait(epoll_fd_, events, 64, timeout);
    for (int i = 0; i < n && !stopping_; i++) {
        void *data = events[i].data.ptr;
        if (data == &wake_marker) {
            drain_event(wake_fd_);
        } else if (data == &listen_marker) {
            accept_new();
        } else {
            // A connection's entry may have ended earlier in this round:
            // look it up among those still held.
            auto *c = static_cast<connection *>(data);
            for (std::list<connection> *held : {&receiving_, &lingering_}) {
                auto it = std::find_if(held->begin(), held->end(),
                                       [c](const connection &x) { return &x == c; });
                if (it == held->end())
                    continue;
                // The list entry's flag, not the list searched, decides whether the bytes are a
                // request or leftovers to throw away.
                if (it->lingering)
                    linger_on(it);
                else
                    receive(it);
                break;
            }
        }
    }
}

// Requests whose time is up are answered as such; lingering ends.
void acceptor::expire()
{
    // Both lists are ordered by deadline, so only their fronts need checking.
    auto now = clock_type::now();
    while (!receiving_.empty() && receiving_.front().deadline <= now)
        hand_over(receiving_.begin(), reception::timed_out);
    while (!lingering_.empty() && lingering_.front().deadline <= now)
        forget(lingering_.begin());
}

void acceptor::take_returned()
{
    // Swapping under the lock keeps the workers' hold on it short. The descriptors are then
    // handled without it.
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fds.swap(returned_);
    }
    for (int fd : fds) {
        // At the bound, lingering gives way to requests being received.
        if (receiving_.size() + lingering_.size() >= settings_.max_connections) {
            if (lingering_.empty()) {
                close(fd);
                continue;
            }
            forget(lingering_.begin());
        }
        // Peer and received stay empty; the worker has already written this connection's log line.
        // The deadline is now plus 2000 ms.
        lingering_.push_back({fd, "", clock_type::now() + linger_time, "", true});
        if (!watch(epoll_fd_, fd, &lingering_.back()))
            forget(std::prev(lingering_.end()));
    }
}

void acceptor::accept_new()
{
    // The loop ends early once listen_fd_ is closed.
    for (int i = 0; i < accept_round && listen_fd_ >= 0; i++) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // nothing waits, or out of descriptors for now
        // Room is made before the new entry is added, so the count of held connections stays
        // within max_connections.
        if (receiving_.size() + lingering_.size() >= settings_.max_connections)
            crowd_out();
        auto *address = reinterpret_cast<sockaddr *>(&peer);
        std::string name =
            settings_.peer_name ? settings_.peer_name(fd, address) : address_text(address);
        receiving_.push_back({fd, std::move(name), clock_type::now() + settings_.timeout, ""});
        // If the descriptor cannot be watched, the connection is logged and closed, which is its
        // one log line.
        if (!watch(epoll_fd_, fd, &receiving_.back())) {
            log_line(receiving_.back().peer, settings_.name + "dropped (" + strerror(errno) + ")");
            forget(std::prev(receiving_.end()));
        }
    }
}

// Make room for one more: end the oldest lingering connection, or else the
// oldest one still receiving its request.
void acceptor::crowd_out()
{
    // A lingering connection was already logged by its worker, so it is dropped without a line. A
    // receiving one gets its log line here.
    if (!lingering_.empty()) {
        forget(lingering_.begin());
        return;
    }
    if (receiving_.empty())
        return;
    log_line(receiving_.front().peer,
             settings_.name + "dropped (crowded out while receiving the request: " +
                 std::to_string(settings_.max_connections) + " connections held)");
    forget(receiving_.begin());
}

void acceptor::receive(std::list<connection>::iterator c)
{
    // Received through one buffer of the loop's, so that a connection
    // holds only the bytes it sent.
    char piece[receive_piece];
    size_t taken = 0;
    // EINTR stops reading rather than retrying. The level-triggered event brings the descriptor
    // back.
    while (taken < receive_round) {
        ssize_t n = recv(c->fd, piece, sizeof piece, 0);
        if (n > 0) {
            // receiving_busy_ counts connections that sent at least one byte. hand_over() and
            // forget() undo it on the same test.
            if (c->received.empty())
                receiving_busy_++; // a request has begun
            c->received.append(piece, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        // recv returning 0, or an error other than would-block, still hands the request to a
        // worker, marked closed, so the protocol decides its answer.
        hand_over(c, reception::closed); // the peer closed, or the connection broke
        return;
    }
    // Past max_request (17 << 20 = 17825792 bytes by default) the request counts as whole. whole()
    // is asked only when this event brought new bytes.
    if (c->received.size() > settings_.max_request)
        hand_over(c, reception::open);
    else if (taken > 0 && protocol_.whole(c->fd, c->received))
        hand_over(c, reception::open);
}

// Take in and drop what the peer still sends; its close ends lingering.
void acceptor::linger_on(std::list<connection>::iterator c)
{
    char sink[4096];
    ssize_t n;
    while ((n = recv(c->fd, sink, sizeof sink, 0)) > 0)
        ;
    // errno is read only when recv returned a negative count. A would-block leaves the connection
    // until the peer closes or expire() ends it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        forget(c);
}

void acceptor::hand_over(std::list<connection>::iterator c, reception after)
{
    // The descriptor leaves the epoll set before a worker owns it, so the loop sees no more events
    // for it.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    if (!c->received.empty())
        receiving_busy_--;
    // answering_ is raised before the job is queued, so arm_listener() and running() already count
    // it.
    answering_++;
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back({c->fd, std::move(c->peer), std::move(c->received), after});
    }
    // The entry is erased only after its fields were moved into the job.
    work_ready_.notify_one();
    receiving_.erase(c);
}

// Close a held connection without a word.
void acceptor::forget(std::list<connection>::iterator c)
{
    close(c->fd); // also takes it out of epoll's set
    if (c->lingering) {
        lingering_.erase(c);
        return;
    }
    if (!c->received.empty())
        receiving_busy_--;
    receiving_.erase(c);
}

void acceptor::arm_listener(bool on)
{
    // The call does nothing when the listener is closed or already in the wanted state.
    if (listen_fd_ < 0 || on == listen_armed_)
        return;
    if (on)
        listen_armed_ = watch(epoll_fd_, listen_fd_, &listen_marker);
    else
        listen_armed_ = epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr) != 0;
}

void acceptor::close_listener()
{
    // A second call finds the descriptor already closed, yet still clears listening_ and notifies,
    // so a waiter in stop_accepting() always returns.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        listen_armed_ = false;
        if (!settings_.socket_file.empty())
            unlink(settings_.socket_file.c_str());
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        listening_ = false;
    }
    listener_closed_.notify_all();
}

// The stop: requests still being received end as the protocol says of a
// stop; lingering ends at once.
void acceptor::end_all()
{
    close_listener();
    while (!receiving_.empty()) {
        connection &c = receiving_.front();
        // This runs on the loop thread after abort_fd_ was posted, so the protocol's waits end at
        // once. Each such connection leaves its log line here.
        log_line(c.peer, protocol_.serve(c.fd, abort_fd_, c.received, reception::stopping));
        forget(receiving_.begin());
    }
    while (!lingering_.empty())
        forget(lingering_.begin());
}

// ---- the answering threads

void acceptor::work()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        // Workers keep taking queued jobs after loop_done_. They return only once the queue is
        // empty.
        work_ready_.wait(guard, [this] { return !jobs_.empty() || loop_done_; });
        if (jobs_.empty())
            return;
        job j = std::move(jobs_.front());
        jobs_.pop_front();
        // The lock is released while serving, so other workers and the loop are not held up.
        guard.unlock();
        std::string text;
        try {
            text = protocol_.serve(j.fd, abort_fd_, std::move(j.received), j.after);
        } catch (const std::exception &e) {
            // Only memory can run out here.
            text = settings_.name + "dropped (" + e.what() + ")";
        }
        log_line(j.peer, text);
        // Shutting down writing ends the answer for the peer while the socket can still receive,
        // which is what lingering reads.
        shutdown(j.fd, SHUT_WR);
        guard.lock();
        answering_--;
        // Once stopping, the loop will not take returned descriptors, so the worker closes its
        // own.
        if (loop_done_ || stopping_) {
            close(j.fd);
        } else {
            returned_.push_back(j.fd);
            // The loop is woken so take_returned() adopts the descriptor without waiting for
            // another event.
            wake();
        }
    }
}

} // namespace sim
