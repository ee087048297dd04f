// Saved calls and their file.

#include "saved_calls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace
{

// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString Q(const std::string &text)
{
    return QString::fromStdString(text);
}

// A missing or non-string JSON value gives an empty string, because toString() returns an empty
// string for it.
std::string S(const QJsonValue &value)
{
    return value.toString().toStdString();
}

} // namespace

SavedCall SavedCallFor(std::string name, const CallRequest &request)
{
    // The saved call starts with no parameters; the name is moved in and the API is copied from
    // the request.
    SavedCall call{std::move(name), request.api, {}};
    // Secret parameters are dropped, and the rest keep the request's order.
    for (const CallParam &p : request.params) {
        if (!p.secret)
            call.params.emplace_back(p.name, p.value);
    }
    return call;
}

namespace
{

// A step's name: the letters, digits, "-" and "_" of a call's name, other
// runs of characters made one "-".
std::string StepName(const std::string &name)
{
    // Example: "My call (2)" gives "My-call-2". The space becomes "-", "(" adds nothing because
    // the step already ends in "-", and the trailing "-" from ")" is trimmed. Leading junk is
    // skipped while the step is still empty. Each byte of a non-ASCII character counts as one
    // unkept character.
    std::string step;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        if (keep)
            step += c;
        else if (!step.empty() && step.back() != '-')
            step += '-';
    }
    while (!step.empty() && step.back() == '-')
        step.pop_back();
    return step.empty() ? "call" : step;
}

std::string RunbookValue(const std::string &value)
{
    // Only a space or tab at either end causes quoting, so " a" becomes "\" a\"". An empty value
    // stays empty and unquoted.
    bool blank_ends = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                         value.back() == ' ' || value.back() == '\t');
    return blank_ends ? "\"" + value + "\"" : value;
}

} // namespace

std::string RunbookOf(const std::vector<SavedCall> &calls)
{
    std::string runbook = "# Saved calls of reqview\n";
    for (const SavedCall &call : calls) {
        // Each call adds a blank line, a "#" line with its raw name, and a step line with the
        // sanitised name and the API.
        runbook += "\n# " + call.name + "\nstep " + StepName(call.name) + " " + call.api + "\n";
        for (const auto &[name, value] : call.params)
            runbook += "  " + name + " = " + RunbookValue(value) + "\n";
    }
    return runbook;
}

SavedCalls::SavedCalls(std::string path) : path_(std::move(path)) {}

std::string SavedCalls::DefaultPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return (folder + "/reqview/saved-calls.json").toStdString();
}

bool SavedCalls::Load()
{
    // Cleared first, so any failure below leaves no calls.
    calls_.clear();
    QFile file(Q(path_));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Valid JSON that is not an array also fails, with calls_ still empty.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    for (const QJsonValue &value : document.array()) {
        // A non-object entry becomes an empty object, so its name is empty and the entry is
        // skipped below.
        QJsonObject o = value.toObject();
        SavedCall call{S(o["name"]), S(o["api"]), {}};
        for (const QJsonValue &p : o["params"].toArray())
            call.params.emplace_back(S(p.toObject()["name"]), S(p.toObject()["value"]));
        // Entries without a name or API are dropped. Parameters missing fields are kept with empty
        // strings. Duplicate names are not merged here.
        if (!call.name.empty() && !call.api.empty())
            calls_.push_back(std::move(call));
    }
    return true;
}

bool SavedCalls::Save() const
{
    QJsonArray calls;
    for (const SavedCall &call : calls_) {
        QJsonArray params;
        for (const auto &[name, value] : call.params)
            params.append(QJsonObject{{"name", Q(name)}, {"value", Q(value)}});
        calls.append(QJsonObject{{"name", Q(call.name)}, {"api", Q(call.api)}, {"params", params}});
    }
    // The result of mkpath is ignored; if the folder cannot be made, the open below fails.
    QDir().mkpath(QFileInfo(Q(path_)).path());
    // QSaveFile writes to a temporary file and renames it over the old one only on commit.
    // commit() returns false after a write error, leaving the old file as it was.
    QSaveFile file(Q(path_));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(calls).toJson());
    return file.commit();
}

void SavedCalls::Put(SavedCall call)
{
    // Matches on the exact name; a replaced call keeps its place in the list.
    auto same = std::find_if(calls_.begin(), calls_.end(),
                             [&](const SavedCall &c) { return c.name == call.name; });
    if (same != calls_.end())
        *same = std::move(call);
    else
        calls_.push_back(std::move(call));
}

bool SavedCalls::Rename(const std::string &from, const std::string &to)
{
    auto named = [this](const std::string &name) {
        return std::find_if(calls_.begin(), calls_.end(),
                            [&](const SavedCall &c) { return c.name == name; });
    };
    auto call = named(from);
    // Renaming a call to its own name fails, because named(to) finds the call itself.
    if (call == calls_.end() || to.empty() || named(to) != calls_.end())
        return false;
    call->name = to;
    return true;
}

bool SavedCalls::Remove(const std::string &name)
{
    // Only the first match is erased. Put keeps names unique, but Load does not.
    auto call = std::find_if(calls_.begin(), calls_.end(),
                             [&](const SavedCall &c) { return c.name == name; });
    if (call == calls_.end())
        return false;
    calls_.erase(call);
    return true;
}
