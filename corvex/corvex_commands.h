// The subcommands of corvex, each run with the command line read by its
// option table; each returns the exit status (CLI_EXIT_*).
#pragma once

#include "corvex_options.h"

int corvex_run_call(const corvex_args &args);       // corvex call [SERVER] API [NAME=VALUE ...]
int corvex_run_run(const corvex_args &args);        // corvex run RUNBOOK [SERVER]
int corvex_run_apis(const corvex_args &args);       // corvex apis [PATTERN ...]
int corvex_run_describe(const corvex_args &args);   // corvex describe API ...
int corvex_run_servers(const corvex_args &args);    // corvex servers
int corvex_run_trust(const corvex_args &args);      // corvex trust SERVER
int corvex_run_version(const corvex_args &args);    // corvex version
int corvex_run_completion(const corvex_args &args); // corvex completion bash|zsh|fish
