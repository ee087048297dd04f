// openssl s_server as the TLS peer of a test: a TLS stack we did not
// write, for one connection on a free loopback port, with its standard
// input (what it sends) and output (what it received, and its notes) on
// pipes.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tls_material.h"

class tls_peer
{
  public:
    // Serve the test certificate with the extra s_server options. The port
    // was free a moment before; when another process took it meanwhile (the
    // suite runs many tests at once), try again on another.
    explicit tls_peer(std::vector<std::string> extra = {})
    {
        for (int attempt = 0; attempt < 5 && !ready_; attempt++) {
            if (attempt > 0)
                discard();
            ready_ = start(extra);
        }
    }
    ~tls_peer()
    {
        stop();
        for (int fd : {to_, from_})
            if (fd >= 0)
                ::close(fd);
    }
    tls_peer(const tls_peer &) = delete;
    tls_peer &operator=(const tls_peer &) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }

    // What it printed until text was seen or timeout_ms passed.
    std::string read_until(const std::string &text, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[4096];
        while (seen_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{from_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            ssize_t n = read(from_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen_.append(buffer, static_cast<size_t>(n));
        }
        return seen_;
    }

    // Have it send bytes to its client.
    bool send(const std::string &bytes)
    {
        return write(to_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Kill it at once: its end of the connection goes with it.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // A port on 127.0.0.1 that was free a moment ago.
    static int free_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = -1;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0)
            ::close(fd);
        return port;
    }

  private:
    bool start(const std::vector<std::string> &extra)
    {
        port_ = free_port();
        int in[2], out[2];
        if (port_ < 0 || pipe(in) != 0 || pipe(out) != 0)
            return false;
        const tls_material &files = tls_files();
        std::vector<std::string> options = {"openssl",  "s_server",
                                            "-accept",  "127.0.0.1:" + std::to_string(port_),
                                            "-naccept", "1",
                                            "-cert",    files.server_cert,
                                            "-key",     files.server_key};
        options.insert(options.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            std::vector<char *> argv;
            for (std::string &o : options)
                argv.push_back(o.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return read_until("ACCEPT\n", 10000).find("ACCEPT\n") != std::string::npos;
    }

    // End a start that failed, so that another can be made.
    void discard()
    {
        stop();
        for (int *fd : {&to_, &from_}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        seen_.clear();
    }

    int port_ = -1;
    pid_t pid_ = -1;
    bool ready_ = false;
    int to_ = -1, from_ = -1;
    std::string seen_;
};
