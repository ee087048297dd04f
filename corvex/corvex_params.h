// Parameters as people type them: NAME=VALUE (the value as it stands),
// NAME@FILE (the bytes of a file), A.B=VALUE for nested elements and
// A[N].B=VALUE for the N-th of repeated ones; and the check of them
// against the API catalog before anything is sent.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "corvex/cx_elem.h"

// The API element called api holding the parameters, in order; the names
// in encrypt (full paths as typed) are sent encrypted. The caller frees
// it (cx_elem_free). Null after a message naming the parameter.
cx_elem_t *corvex_params_build(const char *api, std::span<const char *const> params,
                               const std::vector<const char *> &encrypt);

// Append the parameters to api as corvex_params_build does. Returns 0; 1
// after a message naming the parameter (api may hold some of them).
int corvex_params_add(cx_elem_t *api, std::span<const char *const> params,
                      const std::vector<const char *> &encrypt);

// The API element of the XML request in the file at path ("-" for
// standard input), any shape reqtool -i sends. Null after a message.
cx_elem_t *corvex_request_read(const char *path);

// Whether the catalog knows api; false after a message naming the
// nearest name it knows.
bool corvex_api_known(const char *api);

// Check api and the parameters against the catalog: the API is known (a
// misspelt name is told the nearest), every parameter's first name is one
// of its inputs, every required input is given, every name in encrypt is a
// parameter given. Returns 0; 1 after a message for each mistake.
int corvex_params_check(const char *api, std::span<const char *const> params,
                        const std::vector<const char *> &encrypt);

// The display names of the catalog's APIs, and the input names of one
// (empty when the catalog has no such API).
std::vector<std::string> corvex_api_names();
std::vector<std::string> corvex_input_names(const char *api);
