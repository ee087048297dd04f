// A server handle for Python: its settings, one call at a time with the
// interpreter lock released for the whole network call, and a cancel any
// thread may send.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>

#include "corvex/cx_server.h"
#include "corvex_result.h"

namespace corvex_py
{

// The settings of a handle, checked and turned into the library's numbers
// by the Python layer.
struct handle_settings {
    std::string host;
    std::optional<std::string> user;
    std::optional<std::string> password; // copied into the handle, then wiped here
    int transport = CX_TRANSPORT_HTTP;
    bool rpc = false;
    int port = 0; // 0: the transport's own
    int timeout_seconds = 0;
    int64_t deadline_ms = 0;
    int server_type = CX_TYPE_VAULT;
    std::string vslice;
    int verify = 0; // 0: no check, 1: the system's store, 2: ca_file
    std::string ca_file;
};

class handle
{
  public:
    explicit handle(handle_settings &settings);
    ~handle();
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;

    // One call of api with params (a dict: name to value, see add_params).
    // Raises MemoryError when not even a failure result could be made,
    // ValueError once closed.
    call_result call(const std::string &api, const py::dict &params);

    // End the call in progress, from any thread; nothing when none runs.
    void cancel();

    // Release the handle, once the call in progress (if any) has ended.
    void close();

    const std::string &host() const { return host_; }

  private:
    // The library's texts of the handle (messages, traces) are kept while
    // the handle works and handed to the logger "corvex" afterwards, with
    // the interpreter lock held: standard error's as warnings, standard
    // output's as information.
    static void collect_output(void *context, int stream, const char *text, size_t length);
    void log_output();

    std::string output_[2]; // standard output's and standard error's texts
    std::string host_;
    std::string vslice_; // the handle borrows it
    int64_t deadline_ms_;
    std::mutex call_lock_;   // one call at a time; held by close
    std::mutex handle_lock_; // guards server_ against a close during a cancel
    cx_server_t *server_ = nullptr;
};

// Register the handle class in the module.
void bind_handle(py::module_ &module);

} // namespace corvex_py
