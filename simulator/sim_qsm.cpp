// The socket-mode side of the simulator.

#include "sim_qsm.h"

#include <algorithm>
#include <charconv>
#include <strings.h>

#include "sim_stream.h"

namespace sim
{

namespace
{

// The line limit that head_line passes on is whatever remains of this after the lines before it. A
// head that reaches the bound is answered 400 through read_failed.
constexpr size_t head_max = 16384; // the whole request head
// This counts the lines between the first line and the blank line. The line after this many is
// refused 400 by read_head, even a field that would only be passed over.
constexpr size_t field_count_max = 16;

// This shortens text for a log line to at most 80 bytes and shows every byte that isprint rejects
// as '?'. When anything is cut it adds "..."; for example, 100 bytes give 80 characters plus
// "...".
std::string printable(std::string_view text)
{
    std::string out;
    for (char c : text.substr(0, 80))
        out += isprint(static_cast<unsigned char>(c)) ? c : '?';
    return out + (text.size() > 80 ? "..." : "");
}

// The request head's fields.
struct qsm_head {
    std::string user, password;
    bool length_given = false;
    size_t length = 0;
};

// One request on one connection. The read steps chain as read_head, check_head, read_body, and
// each returns false once it has refused (setting refusal_ and log_) or dropped (log_ only). So
// run answers a refusal with its status and a drop with nothing, while whole only looks at the
// bytes already received.
class exchange
{
  public:
    exchange(int fd, int abort_fd, std::string received, reception after,
             const http_settings &settings, const http_handler &handler)
        : conn_(fd, abort_fd, std::move(received), after), settings_(settings), handler_(handler)
    {
    }

    std::string run()
    {
        // One deadline covers the whole request. deliver sets a fresh one, so the reply gets its
        // own full timeout however long the reading took.
        conn_.deadline_in(settings_.timeout);
        if (read_request())
            answer();
        else if (refusal_ != 0)
            deliver(refusal_, "");
        return log_;
    }

    // Whether no more bytes are needed: the request is whole, or refused.
    bool whole()
    {
        // With reception::more the stream fails as starved only when it runs past the received
        // bytes. Any other end, a whole request or a refusal, means more bytes would not change
        // the outcome.
        read_request();
        return !conn_.starved();
    }

  private:
    // The order matters. check_head needs the fields that read_head took, and read_body reads
    // head_.length bytes only after check_head has held that length against max_body.
    bool read_request() { return read_head() && check_head() && read_body(); }

    // Answer with a status and no document (once the request is read);
    // always false, to end the exchange.
    bool refuse(int status, const std::string &detail)
    {
        log_ = "QSM " + std::to_string(status) + " (" + detail + ")";
        refusal_ = status;
        return false;
    }

    // End without an answer; always false.
    bool drop(const std::string &why)
    {
        log_ = "QSM dropped (" + why + ")";
        return false;
    }

    // A time-out answers 408 and a head over head_max answers 400. Anything else (peer closed,
    // server stopping, a socket error or a starved look) ends without a reply.
    bool read_failed(const std::string &what)
    {
        if (conn_.timed_out())
            return refuse(408, "timed out reading the " + what);
        if (conn_.too_long())
            return refuse(400, "request head over " + std::to_string(head_max) + " bytes");
        return drop(conn_.why() + " while reading the " + what);
    }

    void deliver(int status, const std::string &document)
    {
        // A document is passed in only with status 200 (see answer), so every other status goes
        // out with Content-length 0.
        std::string reply = "CORAPI-D/1.0 " + std::to_string(status) +
                            "\r\nContent-length: " + std::to_string(document.size()) + "\r\n\r\n" +
                            document;
        conn_.deadline_in(settings_.timeout);
        if (!conn_.send_all(reply))
            log_ += "; reply not delivered: " + conn_.why();
    }

    // One head line, counted against the bound of the whole head.
    bool head_line(std::string &line, const char *what)
    {
        // Passing what is left plus one lets the LF of the last allowed byte be found. head_used_
        // counts each line with its LF: after a first line of 12 characters it is 13, and the next
        // line may take up to 16372 bytes with its LF.
        if (!conn_.read_line(line, head_max - head_used_ + 1))
            return read_failed(what);
        head_used_ += line.size() + 1;
        return true;
    }

    bool take_field(const std::string &line)
    {
        // The split is at the first colon, so a value may itself hold colons. Leading blanks of
        // the value go, trailing ones stay, and a repeated field keeps its last value.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return refuse(400, "malformed head line: " + printable(line));
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // For an all-blank value find_first_not_of gives npos, and the min with size turns that
        // into erasing the whole value.
        value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
        if (strcasecmp(name.c_str(), "User") == 0) {
            head_.user = value;
        } else if (strcasecmp(name.c_str(), "Password") == 0) {
            head_.password = value;
        } else if (strcasecmp(name.c_str(), "Content-length") == 0) {
            auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), head_.length);
            // from_chars must use every byte, so "", "12x", "+5" and "-1" are refused. A number
            // too large for size_t still counts as given.
            if (value.empty() || end != value.data() + value.size() ||
                (ec != std::errc() && ec != std::errc::result_out_of_range))
                return refuse(400, "bad Content-length " + printable(value));
            // An out-of-range length is kept as SIZE_MAX, so check_head holds it against max_body
            // like any other length.
            if (ec == std::errc::result_out_of_range)
                head_.length = SIZE_MAX;
            head_.length_given = true;
        }
        return true; // other fields are passed over
    }

    // The first line must be exactly the protocol word; read_line has already removed a trailing
    // CR. Because the blank-line test comes before the count test, exactly field_count_max fields
    // are accepted.
    bool read_head()
    {
        std::string line;
        if (!head_line(line, "request head"))
            return false;
        if (line != "CORAPI-D/1.0")
            return refuse(400, "not a socket-mode request: " + printable(line));
        for (size_t fields = 0;; fields++) {
            if (!head_line(line, "request head"))
                return false;
            if (line.empty())
                return true;
            if (fields == field_count_max)
                return refuse(400, "more than " + std::to_string(field_count_max) + " head lines");
            if (!take_field(line))
                return false;
        }
    }

    bool check_head()
    {
        // The length is checked before the login, so a request without Content-length gets 400
        // even with a wrong password. A missing User or Password field compares as an empty
        // string.
        if (!head_.length_given)
            return refuse(400, "no Content-length");
        if (head_.user != settings_.user || head_.password != settings_.password)
            return refuse(401, "wrong user or password for user " + printable(head_.user));
        if (head_.length > settings_.max_body)
            return refuse(413, "body of " + std::to_string(head_.length) +
                                   " bytes over the limit of " +
                                   std::to_string(settings_.max_body));
        return true;
    }

    bool read_body()
    {
        if (conn_.read_bytes(body_, head_.length))
            return true;
        // A peer that closes in the middle of the body is dropped with its own wording. Other
        // failures go through read_failed, where a time-out still answers 408.
        if (conn_.ended())
            return drop("request cut short in the request body");
        return read_failed("request body");
    }

    void answer()
    {
        // The handler sees only the body. Its summary becomes the log line, and its body is sent
        // only with status 200.
        http_answer a = handler_(body_);
        log_ = "QSM " + a.summary;
        deliver(a.status, a.status == 200 ? a.body : std::string());
    }

    stream conn_;
    const http_settings &settings_;
    const http_handler &handler_;
    size_t head_used_ = 0;
    // This holds the status of a refusal, and 0 while there is none; run sends it with an empty
    // document.
    int refusal_ = 0;
    qsm_head head_;
    std::string body_;
    std::string log_;
};

} // namespace

bool qsm_whole(int fd, const std::string &received, const http_settings &settings)
{
    // The exchange works on a copy of the received bytes under reception::more, so it never waits
    // on fd, never writes, and never calls the empty handler: whole stops at read_request.
    exchange x(fd, -1, received, reception::more, settings, {});
    return x.whole();
}

std::string qsm_serve(int fd, int abort_fd, std::string received, reception after,
                      const http_settings &settings, const http_handler &handler)
{
    // Only run reads beyond received, as after says. The text it returns is the refusal, the drop
    // or the handler's summary, with a failed send appended.
    exchange x(fd, abort_fd, std::move(received), after, settings, handler);
    return x.run();
}

} // namespace sim
