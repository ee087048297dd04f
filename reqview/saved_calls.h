// Calls kept under names of the user's choosing, in a JSON file under the
// user's data folder: the API and its parameter values, never the value of
// a password parameter (nor the connection's password, which no call holds).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "call.h"

struct SavedCall {
    std::string name;
    std::string api;
    std::vector<std::pair<std::string, std::string>> params; // name and value, in slot order
};

// The call of request under name, without its secret parameters.
SavedCall SavedCallFor(std::string name, const CallRequest &request);

// Saved calls as a corvex runbook: one step per call, named by the call's
// name in words joined by "-", with one "name = value" line per parameter
// (quoted when blanks start or end it).
std::string RunbookOf(const std::vector<SavedCall> &calls);

class SavedCalls
{
  public:
    explicit SavedCalls(std::string path);

    // The file under the user's data folder: reqview/saved-calls.json.
    static std::string DefaultPath();

    // Read the file; a missing or unreadable file gives none and false.
    bool Load();
    // Write them all (a temporary file renamed into place); false on failure.
    bool Save() const;

    // Keep call, in place of one of the same name or else last.
    void Put(SavedCall call);
    // False when there is no call named from or one named to already.
    bool Rename(const std::string &from, const std::string &to);
    // False when there is no call of that name.
    bool Remove(const std::string &name);

    const std::vector<SavedCall> &Calls() const { return calls_; }

  private:
    std::string path_;
    std::vector<SavedCall> calls_;
};
