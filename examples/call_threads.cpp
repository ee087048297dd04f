// Calls from several threads, each on a handle of its own.
//
//   call_threads HOST PORT USER PASSWORD [THREADS [CALLS]]
//
// A server handle belongs to one thread at a time; different handles may be
// used at once from different threads. The library is started once, before
// the threads, and stops by itself at exit. Exit status 0 when every call
// passed.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvex/cx_elem.h"
#include "corvex/cx_invoke.h"
#include "corvex/cx_server.h"
#include "corvex/cx_startup.h"

namespace
{

struct Target {
    const char *host;
    int port;
    const char *user;
    const char *password;
};

// Owners that release the library's objects however a scope ends.
struct ServerCloser {
    void operator()(cx_server_t *server) const { cx_server_close(server); }
};
struct ElemFreer {
    void operator()(cx_elem_t *elem) const { cx_elem_free(elem); }
};
using Server = std::unique_ptr<cx_server_t, ServerCloser>;
using Elem = std::unique_ptr<cx_elem_t, ElemFreer>;

Server OpenServer(const Target &target)
{
    Server server(cx_server_open(target.host, 1, 0));
    if (!server || !cx_server_set_login(server.get(), target.user, target.password) ||
        !cx_server_set_port(server.get(), target.port) || !cx_server_set_timeout(server.get(), 10))
        return nullptr;
    return server;
}

// One call; an empty text when it passed, else why it did not.
std::string CallOnce(cx_server_t *server)
{
    Elem api(cx_elem_create("system-get-version"));
    if (!api)
        return std::string("cannot build the request: ") + strerror(errno);
    Elem result(cx_server_invoke_elem(server, api.get()));
    if (!result)
        return std::string("no result: ") + strerror(errno);
    const char *status = stab_get_default(result->attributes, "status", "");
    if (strcmp(status, "passed") == 0)
        return {};
    const char *reason = cx_result_failure_text(result.get());
    return std::string(status) + ": " + (reason ? reason : "Unknown") + " (errno " +
           stab_get_default(result->attributes, "errno", "?") + ")";
}

// A thread's work: its own handle, calls made one after the other.
void Work(const Target &target, int calls, std::atomic<int> &passed, int index)
{
    Server server = OpenServer(target);
    if (!server) {
        fprintf(stderr, "thread %d: cannot open a handle: %s\n", index, strerror(errno));
        return;
    }
    for (int k = 0; k < calls; k++) {
        std::string failure = CallOnce(server.get());
        if (!failure.empty()) {
            fprintf(stderr, "thread %d, call %d: %s\n", index, k + 1, failure.c_str());
            continue;
        }
        passed++;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: %s HOST PORT USER PASSWORD [THREADS [CALLS]]\n", argv[0]);
        return 2;
    }
    const Target target{argv[1], atoi(argv[2]), argv[3], argv[4]};
    const int threads = argc > 5 ? atoi(argv[5]) : 4;
    const int calls = argc > 6 ? atoi(argv[6]) : 5;
    char message[256];
    if (!cx_startup(message, sizeof message)) {
        fprintf(stderr, "the client library did not start: %s\n", message);
        return 2;
    }
    std::atomic<int> passed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back(Work, std::cref(target), calls, std::ref(passed), t + 1);
    for (std::thread &worker : workers)
        worker.join();
    printf("%d of %d calls passed on %d threads\n", passed.load(), threads * calls, threads);
    return passed == threads * calls ? 0 : 1;
}
