// The words of the program that uses the shared command-line module: its
// name in messages, and how its hints name the catalog listing and a call.
// Set once by main before anything else runs; read-only afterwards.
#pragma once

struct cli_program_words {
    const char *name;         // starts messages: "NAME: cannot open ..."
    const char *list_command; // lists the catalog, optionally by a word
    const char *call_command; // a call up to the API name
    char pair_separator;      // between a parameter's name and its value
};

// reqtool's words unless the program sets its own.
extern cli_program_words cli_program;
