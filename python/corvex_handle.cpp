/*
 * Turns Python calls into client-library calls on one server handle. The constructor opens the
 * library's server, applies the settings and routes the library's output into two per-handle
 * buffers. call builds a request element tree from a dict through add_params and add_param, then
 * releases the interpreter lock and holds call_lock_ while cx_server_invoke_elem runs. A result
 * whose status is not "passed" is sorted into a kind by failure_kind and given the library's
 * explanation. Output gathered during set-up or a call goes to the "corvex" logger once the lock
 * is back. cancel takes only handle_lock_, so it reaches a running call; close takes both locks,
 * so it waits for that call.
 */
#include "corvex_handle.h"

#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "corvex/cx_explain.h"
#include "corvex/cx_invoke.h"
#include "vovedi/output.h"
#include "vovedi/pool.h"
#include "vovedi/stab.h"

namespace corvex_py
{

namespace
{

// Frees a request element if an exception escapes before the element is handed to its parent.
struct elem_free {
    void operator()(cx_elem_t *elem) const { cx_elem_free(elem); }
};
using elem_ptr = std::unique_ptr<cx_elem_t, elem_free>;

// Nesting deeper than this is refused (a dict that holds itself, say).
constexpr int deepest_nesting = 64;

// Element names a request can carry: a letter or "_" first, then letters,
// digits, "-", "_" and ".".
void check_name(const std::string &name)
{
    // An empty name fails here, so the loop below cannot pass it; "9a" fails on its first
    // character and "_x.y-1" passes.
    bool ok = !name.empty() && (isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name)
        ok = ok && (isalnum(static_cast<unsigned char>(c)) || strchr("-_.", c));
    if (!ok)
        throw py::value_error("not a name an API or parameter can have: " + name);
}

std::string value_text(py::handle value)
{
    std::string text;
    // bool is tested before int because a Python bool is also an int: True would otherwise become
    // "True" through str.
    if (py::isinstance<py::bool_>(value))
        text = value.cast<bool>() ? "true" : "false";
    else if (py::isinstance<py::str>(value))
        text = value.cast<std::string>();
    else if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))
        text = py::str(value).cast<std::string>();
    else
        throw py::type_error("a parameter value is a str, int, float, bool, None, list or dict, "
                             "not " +
                             std::string(py::str(value.get_type().attr("__name__"))));
    // The text reaches the library as a C string, where a NUL would silently cut it short.
    if (text.find('\0') != text.npos)
        throw py::value_error("a parameter value cannot hold a NUL character");
    return text;
}

// Declared ahead because add_param and add_params call each other.
void add_params(cx_elem_t *parent, const py::dict &params, int depth);

// A list gives one element per item; a dict an element holding its items;
// None an element without text; anything else an element with its text.
void add_param(cx_elem_t *parent, const std::string &name, py::handle value, int depth)
{
    // Each item becomes a sibling with the same name, so {"id": [1, 2]} gives two id elements
    // holding "1" and "2". Items keep the list's depth, but a dict item still nests one level
    // through add_params.
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        for (py::handle item : value) {
            if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item))
                throw py::value_error("a list of lists has no element shape: " + name);
            add_param(parent, name, item, depth);
        }
        return;
    }
    // The child stays owned here until it is complete, so a failure in nested parameters or in
    // value_text frees it.
    elem_ptr child(cx_elem_create(name.c_str()));
    if (!child)
        throw std::bad_alloc();
    if (py::isinstance<py::dict>(value))
        add_params(child.get(), py::reinterpret_borrow<py::dict>(value), depth + 1);
    else if (!value.is_none() && !cx_elem_set_content(child.get(), value_text(value).c_str()))
        throw std::bad_alloc();
    // Ownership passes to the parent only after the child is fully built.
    cx_elem_child_add(parent, child.release());
}

void add_params(cx_elem_t *parent, const py::dict &params, int depth)
{
    // The top dict is depth 0 and each nested dict adds 1, so a dict that holds itself stops after
    // 64 levels instead of recursing without end.
    if (depth > deepest_nesting)
        throw py::value_error("parameters nested too deeply");
    // Elements follow the dict's iteration order.
    for (auto item : params) {
        if (!py::isinstance<py::str>(item.first))
            throw py::type_error("parameter names are texts");
        std::string name = item.first.cast<std::string>();
        check_name(name);
        add_param(parent, name, item.second, depth);
    }
}

bool starts(const std::string &text, const char *prefix)
{
    // A text shorter than the prefix compares unequal, so there is no out-of-range read.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool holds(const std::string &text, const char *part)
{
    return text.find(part) != text.npos;
}

// Reasons of the failures the library itself reports on its way to the
// server's reply (the rest are the server's own).
constexpr const char *library_reasons[] = {"HTTP POST - ",
                                           "QSM - ",
                                           "RPC Error - ",
                                           "Parsing error in results",
                                           "The reply is larger",
                                           "The reply needs more memory",
                                           "Unable to allocate",
                                           "No elements in response",
                                           "No corvex element",
                                           "No results element",
                                           "debugging bypassed",
                                           "Error in RovaInvoke",
                                           "Failed to load",
                                           "No permission to use",
                                           "Unrecognized server",
                                           "Memory allocation failure",
                                           "Can't decode error message."};

// How a failed call failed, for the exception a script catches.
std::string failure_kind(const cx_server_t *server, const cx_elem_t *result, double seconds,
                         int64_t deadline_ms)
{
    // The reason is decoded from its stored form before matching; an empty errno gives -1 and
    // non-numeric text gives 0 through atoi.
    std::string reason = attribute_text(stab_get(result->attributes, "reason"));
    const char *number = stab_get(result->attributes, "errno");
    int error_number = *number ? atoi(number) : -1;
    // The order of the tests decides overlaps. A cancelled call that also ran past its deadline is
    // "cancelled", and a timeout at the connect stage is "timeout".
    if (error_number == CX_ERRNO_CANCELLED && reason == "The call was cancelled.")
        return "cancelled";
    // Besides the reason texts, the elapsed time alone can decide. With a deadline of 5000 ms, a
    // call that took 5.0 s gives 5000 >= 5000, so it is "timeout".
    if (starts(reason, "Timeout.") || holds(reason, "Timed out") || holds(reason, "(10060)") ||
        holds(reason, "err=10060") || holds(reason, "timeout period expired") ||
        (deadline_ms > 0 && seconds * 1000 >= static_cast<double>(deadline_ms)))
        return "timeout";
    if (error_number == CX_ERR_AUTH || holds(reason, "Authorization failed") ||
        starts(reason, "RPC Error - Access is denied."))
        return "auth";
    // Also decided by the stage the handle's note recorded: the resolve stage always, the connect
    // stage only when the auth style is not QSM.
    if (starts(reason, "Can't connect to host") || starts(reason, "QSM - Can't connect to host") ||
        error_number == CX_ERR_CONNECT ||
        starts(reason, "RPC Error - The RPC server is unavailable.") ||
        server->note.stage == CX_STAGE_RESOLVE ||
        (server->note.stage == CX_STAGE_CONNECT && server->auth_style != CX_AUTH_QSM))
        return "connect";
    if (reason.empty() && error_number == CX_ERR_INTERNAL)
        return "failed";
    // Failures the library itself reports are "failed"; any other reason is the server's own.
    for (const char *prefix : library_reasons) {
        if (starts(reason, prefix))
            return "failed";
    }
    return "server";
}

std::string explanation_of(const cx_server_t *server, const cx_elem_t *result)
{
    // The library allocates the text, so it is copied and then released with VV_FREE. With no
    // text, the empty string makes Result.explain fall back to the reason.
    char *text = cx_result_explain(server, result);
    if (!text)
        return "";
    std::string out = text;
    VV_FREE(text);
    return out;
}

[[noreturn]] void open_failed()
{
    // errno is read at once, before any other call can change it; ENOMEM becomes MemoryError in
    // Python.
    if (errno == ENOMEM)
        throw std::bad_alloc();
    throw std::system_error(errno, std::generic_category(), "cannot open a server handle");
}

void wipe(std::optional<std::string> &text)
{
    // explicit_bzero is used because the compiler does not optimise it away as a dead store; the
    // string keeps its length.
    if (text && !text->empty())
        explicit_bzero(text->data(), text->size());
}

} // namespace

handle::handle(handle_settings &s) : host_(s.host), vslice_(s.vslice), deadline_ms_(s.deadline_ms)
{
    // The server closes itself if any set-up step below throws; server_ is set only once every
    // step has succeeded.
    std::unique_ptr<cx_server_t, int (*)(cx_server_t *)> server(
        cx_server_open(host_.c_str(), 1, vslice_.empty() ? 0 : 7), cx_server_close);
    if (!server)
        open_failed();
    cx_server_t *h = server.get();
    // this is the callback's context, so text the library writes during set-up also lands in
    // output_.
    cx_server_set_output(h, collect_output, this);
    // rpc chooses the auth style and ignores the transport; QSM also turns on name resolution.
    if (s.rpc) {
        cx_server_set_auth_style(h, CX_AUTH_RPC);
    } else {
        cx_server_set_transport(h, s.transport);
        if (s.transport == CX_TRANSPORT_QSM)
            cx_server_set_resolve_names(h, 1);
    }
    // A login is set only when a user or a password is given; the missing half goes as "". The
    // password is wiped before the check, so it is wiped on failure too.
    bool login = s.user || s.password;
    bool stored = !login || cx_server_set_login(h, s.user ? s.user->c_str() : "",
                                                s.password ? s.password->c_str() : "");
    wipe(s.password);
    if (!stored)
        throw std::bad_alloc();
    cx_server_set_type(h, s.server_type);
    if (!vslice_.empty() && !cx_server_set_vslice(h, vslice_.c_str()))
        throw py::value_error("the vslice cannot be set");
    // verify 1 passes nullptr for the system's store and verify 2 passes ca_file; a failure is
    // reported as MemoryError.
    if (s.verify && !cx_server_set_tls_verify(h, s.verify == 2 ? s.ca_file.c_str() : nullptr))
        throw std::bad_alloc();
    // Port 0 keeps the transport's own port.
    if (s.port > 0 && !cx_server_set_port(h, s.port))
        throw py::value_error("a port is 1 to 65535");
    cx_server_set_timeout(h, s.timeout_seconds);
    cx_server_set_deadline(h, s.deadline_ms);
    server_ = server.release();
    // Runs with the interpreter lock held, because pybind11 calls the constructor from Python.
    log_output();
}

handle::~handle()
{
    // After close, server_ is null and nothing is closed twice.
    if (server_)
        cx_server_close(server_);
}

call_result handle::call(const std::string &api, const py::dict &params)
{
    // The request is built while the interpreter lock is still held, because it reads the Python
    // dict.
    check_name(api);
    elem_ptr request(cx_elem_create(api.c_str()));
    if (!request)
        throw std::bad_alloc();
    add_params(request.get(), params, 0);
    cx_elem_t *result = nullptr;
    call_result r;
    bool closed = false;
    {
        // Waiting for call_lock_ without the interpreter lock lets other Python threads run,
        // cancel among them.
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> one_call(call_lock_);
        // Read under call_lock_, which close also holds when it clears server_.
        closed = server_ == nullptr;
        if (!closed) {
            auto start = std::chrono::steady_clock::now();
            result = cx_server_invoke_elem(server_, request.get());
            r.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // failure_kind and the explanation read server_, so they run here, while close cannot
            // free it.
            if (result && strcmp(stab_get(result->attributes, "status"), "passed") != 0) {
                r.kind = failure_kind(server_, result, r.seconds, deadline_ms_);
                r.explanation = explanation_of(server_, result);
            }
        }
        // Frees the request while the interpreter lock is still released; it holds no Python
        // objects.
        request.reset();
    }
    // Output is logged before any exception below is raised.
    log_output();
    if (closed)
        throw py::value_error("the server is closed");
    // A null result means the library could not make even a failure result.
    if (!result)
        throw std::bad_alloc();
    // The tree takes ownership of the results; each Elem made from it shares that ownership.
    r.results = std::make_shared<const tree>(result);
    r.host = host_;
    r.api = api;
    return r;
}

void handle::collect_output(void *context, int stream, const char *text, size_t length)
{
    auto *self = static_cast<handle *>(context);
    // The library calls this during a call, with the interpreter lock released, so it only
    // appends. A zero length is a flush.
    if (length == 0)
        return; // a flush: the texts are delivered after the call
    try {
        // Any stream other than standard output goes to the second buffer.
        self->output_[stream == VV_OUTPUT_STDOUT ? 0 : 1].append(text, length);
    } catch (const std::bad_alloc &) {
        // The text is lost; the call goes on.
    }
}

void handle::log_output()
{
    if (output_[0].empty() && output_[1].empty())
        return;
    py::object logger = py::module_::import("logging").attr("getLogger")("corvex");
    const char *levels[] = {"info", "warning"};
    for (int k = 0; k < 2; k++) {
        std::string text;
        // Swapping empties the buffer before logging, so its text is not logged a second time.
        text.swap(output_[k]);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text.empty())
            continue;
        PyObject *decoded =
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (!decoded)
            throw py::error_already_set();
        // Passing the text as an argument to "%s" keeps a "%" in it from being read as a format by
        // logging.
        logger.attr(levels[k])("%s", py::reinterpret_steal<py::str>(decoded));
    }
}

void handle::cancel()
{
    // call_lock_ is not taken, so cancel reaches a call in progress; handle_lock_ stops close from
    // freeing server_ between the check and the cancel.
    std::lock_guard<std::mutex> guard(handle_lock_);
    if (server_)
        cx_server_cancel(server_);
}

void handle::close()
{
    py::gil_scoped_release unlocked;
    // Locks are taken in the order call_lock_ then handle_lock_; a second close finds server_
    // null.
    std::lock_guard<std::mutex> one_call(call_lock_);
    std::lock_guard<std::mutex> guard(handle_lock_);
    if (server_)
        cx_server_close(server_);
    server_ = nullptr;
}

void bind_handle(py::module_ &module)
{
    py::class_<handle>(module, "_Handle", "A server handle of the client library.")
        .def(py::init([](std::string host, std::optional<std::string> user,
                         std::optional<std::string> password, int transport, bool rpc, int port,
                         int timeout_seconds, int64_t deadline_ms, int server_type,
                         std::string vslice, int verify, std::string ca_file) {
                 // The password is moved in here, and the constructor wipes it, which is why it
                 // takes the settings by non-const reference.
                 handle_settings s{std::move(host),
                                   std::move(user),
                                   std::move(password),
                                   transport,
                                   rpc,
                                   port,
                                   timeout_seconds,
                                   deadline_ms,
                                   server_type,
                                   std::move(vslice),
                                   verify,
                                   std::move(ca_file)};
                 return new handle(s);
             }),
             py::arg("host"), py::arg("user"), py::arg("password"), py::arg("transport"),
             py::arg("rpc"), py::arg("port"), py::arg("timeout_seconds"), py::arg("deadline_ms"),
             py::arg("server_type"), py::arg("vslice"), py::arg("verify"), py::arg("ca_file"))
        .def("call", &handle::call, py::arg("api"), py::arg("params"))
        .def("cancel", &handle::cancel)
        .def("close", &handle::close)
        .def_property_readonly("host", &handle::host);
}

} // namespace corvex_py
