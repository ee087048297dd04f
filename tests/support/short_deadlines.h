// Time-outs seen without waiting seconds: while one of these lives, every
// wait of a connection made on the creating thread gets budget_ms instead
// of its handle's time-out (which the API sets in whole seconds), through
// the connection's deadline test point.
#pragma once

#include <gtest/gtest.h>

#include "vovedi/testpoint.h"
#include "vovedi/zthread.h"

class short_deadlines
{
  public:
    explicit short_deadlines(int budget_ms)
    {
        point_ = testpoint_define("^shttpc$", "deadline", nullptr);
        EXPECT_NE(point_, nullptr);
        testpoint_set_every(point_, 1);
        testpoint_set_thread(point_, zthread_self());
        testpoint_set_replacement(point_, budget_ms, nullptr);
        testpoint_enable(1);
    }
    ~short_deadlines()
    {
        testpoint_enable(0);
        testpoint_clear();
    }
    short_deadlines(const short_deadlines &) = delete;
    short_deadlines &operator=(const short_deadlines &) = delete;

    // How many waits took the short budget.
    uint64_t hits() const { return testpoint_hits(point_); }

  private:
    testpoint_t *point_;
};
