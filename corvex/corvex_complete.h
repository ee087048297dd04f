// Shell completion made from the option tables: the scripts for bash, zsh
// and fish ask corvex itself for the candidates of the word being typed
// ("corvex completion --words -- WORD ..."), so one parser serves all.
#pragma once

#include <string>
#include <vector>

// The candidates for the last of words (the command line after the
// program's name, the word being typed last): subcommands, options, their
// values, profile names, API names, parameter names ("NAME=") and values
// by the parameter's type. ":file" and ":env" ask the shell for file
// names or environment variables.
std::vector<std::string> corvex_complete(const std::vector<std::string> &words);

// The completion script for shell ("bash", "zsh", "fish"); empty for others.
std::string corvex_completion_script(const std::string &shell);
