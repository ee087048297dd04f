#include "cli_password.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cli_program.h"

extern char **environ;

namespace
{

// Copy a line of length bytes into password; 1 after a message when it
// does not fit.
int keep(const char *what, const char *line, size_t length, char *password, size_t size)
{
    if (length >= size) {
        fprintf(stderr, "%s: the password from %s is longer than %zu bytes\n", cli_program.name,
                what, size - 1);
        return 1;
    }
    memcpy(password, line, length);
    password[length] = '\0';
    return 0;
}

} // namespace

int cli_password_from_file(const char *path, char *password, size_t size)
{
    FILE *in = fopen(path, "r");
    if (!in) {
        fprintf(stderr, "%s: cannot open the password file %s: %s\n", cli_program.name, path,
                strerror(errno));
        return 1;
    }
    // The stream reads into a buffer of ours, wiped after, not one it releases.
    char buffer[BUFSIZ];
    setvbuf(in, buffer, _IOFBF, sizeof buffer);
    // One byte more than a password can hold tells a line that is too long.
    char line[cli_password_size + 2];
    size_t length = 0;
    int c;
    bool zero = false;
    while (length < sizeof line && (c = getc(in)) != EOF && c != '\n' && !(zero = c == '\0'))
        line[length++] = static_cast<char>(c);
    bool failed = ferror(in);
    int error = errno;
    fclose(in);
    explicit_bzero(buffer, sizeof buffer);
    if (failed || zero) {
        // A zero byte would end the password there without a word.
        if (zero)
            fprintf(stderr, "%s: the password file %s holds a zero byte\n", cli_program.name, path);
        else
            fprintf(stderr, "%s: cannot read the password file %s: %s\n", cli_program.name, path,
                    strerror(error));
        explicit_bzero(line, sizeof line);
        return 1;
    }
    if (length > 0 && line[length - 1] == '\r')
        length--;
    int status = keep(path, line, length, password, size);
    explicit_bzero(line, sizeof line);
    return status;
}

int cli_password_from_environment(const char *name, char *password, size_t size)
{
    const char *value = getenv(name);
    if (!value) {
        fprintf(stderr,
                "%s: the environment variable %s that should hold the password is "
                "not set\n",
                cli_program.name, name);
        return 1;
    }
    return keep(name, value, strlen(value), password, size);
}

namespace
{

// The terminal whose echo is off, and its mode before, for the signal
// handler that puts the mode back when the program is stopped meanwhile.
volatile sig_atomic_t echo_off_fd = -1;
termios saved_mode;
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction saved_actions[sizeof ending_signals / sizeof ending_signals[0]];

void restore_echo_and_end(int signal_number)
{
    if (echo_off_fd >= 0)
        tcsetattr(echo_off_fd, TCSAFLUSH, &saved_mode);
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Put fd's mode back and the signal handlers as they were.
void echo_on(int fd)
{
    tcsetattr(fd, TCSAFLUSH, &saved_mode);
    echo_off_fd = -1;
    for (size_t k = 0; k < sizeof ending_signals / sizeof ending_signals[0]; k++)
        sigaction(ending_signals[k], &saved_actions[k], nullptr);
}

// Turn echo off on fd, with the handlers that turn it back on; false when
// fd is no terminal.
bool echo_off(int fd)
{
    if (tcgetattr(fd, &saved_mode) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = restore_echo_and_end;
    sigemptyset(&action.sa_mask);
    for (size_t k = 0; k < sizeof ending_signals / sizeof ending_signals[0]; k++)
        sigaction(ending_signals[k], &action, &saved_actions[k]);
    termios quiet = saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    echo_off_fd = fd;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) == 0)
        return true;
    echo_on(fd);
    return false;
}

// Read one line from fd into line (capacity bytes); its length, or -1 when
// input ends before a line break. A line too long is read to its end and
// reported as capacity.
long read_line(int fd, char *line, size_t capacity)
{
    size_t length = 0;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        if (c == '\n')
            return static_cast<long>(length);
        if (length < capacity)
            line[length++] = c;
    }
}

} // namespace

int cli_password_prompt(const char *user, const char *host, char *password, size_t size)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || !isatty(fd)) {
        fprintf(stderr, "%s: --password-prompt needs a terminal: %s\n", cli_program.name,
                strerror(fd < 0 ? errno : ENOTTY));
        fputs("Scripts give the password with --password-file or --password-env.\n", stderr);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    char prompt[512];
    int prompt_length = snprintf(prompt, sizeof prompt, "Password for %s@%s: ", user, host);
    if (prompt_length >= static_cast<int>(sizeof prompt))
        prompt_length = static_cast<int>(sizeof prompt) - 1;
    bool quiet = echo_off(fd);
    ssize_t written = write(fd, prompt, static_cast<size_t>(prompt_length));
    char line[cli_password_size + 1];
    long length = read_line(fd, line, sizeof line);
    if (quiet)
        echo_on(fd);
    written = write(fd, "\n", 1);
    (void)written;
    close(fd);
    int status = 1;
    if (length < 0)
        fprintf(stderr, "%s: no password was typed\n", cli_program.name);
    else
        status = keep("the terminal", line, static_cast<size_t>(length), password, size);
    explicit_bzero(line, sizeof line);
    return status;
}

int cli_password_from_command(const char *command, char *password, size_t size)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s: cannot run the password command: %s\n", cli_program.name,
                strerror(errno));
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char shell[] = "/bin/sh", dash_c[] = "-c";
    char *argv[] = {shell, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, shell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[cli_password_size + 1];
    long length = error ? -1 : read_line(out[0], line, sizeof line);
    close(out[0]);
    int status = 0;
    if (!error)
        waitpid(pid, &status, 0);
    int result = 1;
    if (error)
        fprintf(stderr, "%s: cannot run the password command: %s\n", cli_program.name,
                strerror(error));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "%s: the password command failed (%s %d)\n", cli_program.name,
                WIFEXITED(status) ? "exit status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    else if (length < 0)
        fprintf(stderr, "%s: the password command printed no line\n", cli_program.name);
    else
        result = keep("the password command", line, static_cast<size_t>(length), password, size);
    explicit_bzero(line, sizeof line);
    return result;
}
