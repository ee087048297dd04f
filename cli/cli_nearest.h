// The known name nearest to a mistyped one, for "did you mean ...?".
#pragma once

#include <string>
#include <vector>

// The candidate nearest to word by edit distance when it is near enough
// to be a slip (at most a third of the word's length, at least 2), or an
// empty text.
std::string cli_nearest(const std::string &word, const std::vector<std::string> &candidates);
