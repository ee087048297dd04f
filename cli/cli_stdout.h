// Standard output moved onto standard error while the library works, so
// that its own printing (socket-mode connect failures, XML traces) does
// not mix with the result.
#pragma once

#include <cstdio>
#include <unistd.h>

class cli_stdout_aside
{
  public:
    cli_stdout_aside()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            close(saved_);
            saved_ = -1;
        }
    }
    ~cli_stdout_aside()
    {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    cli_stdout_aside(const cli_stdout_aside &) = delete;
    cli_stdout_aside &operator=(const cli_stdout_aside &) = delete;

  private:
    int saved_;
};
