// The history of calls and its file.

#include "history.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <cstdio>

namespace
{

QString Q(const std::string &text)
{
    return QString::fromStdString(text);
}

// A missing key or a value that is not a string gives an empty std::string rather than an error.
std::string S(const QJsonValue &value)
{
    return value.toString().toStdString();
}

// Parameters go out as an array of name/value objects, which keeps their order and any repeated
// names.
QJsonObject ToJson(const HistoryEntry &e)
{
    QJsonArray params;
    for (const auto &[name, value] : e.params)
        params.append(QJsonObject{{"name", Q(name)}, {"value", Q(value)}});
    return QJsonObject{
        {"time", Q(e.time)},     {"host", Q(e.host)},   {"conntype", Q(e.connectionType)},
        {"port", Q(e.port)},     {"api", Q(e.api)},     {"params", params},
        {"status", Q(e.status)}, {"seconds", e.seconds}};
}

// Fields that are missing or of the wrong type become empty texts or 0.0, so a partly damaged
// entry still loads instead of failing the whole file.
HistoryEntry FromJson(const QJsonObject &o)
{
    HistoryEntry e;
    e.time = S(o["time"]);
    e.host = S(o["host"]);
    e.connectionType = S(o["conntype"]);
    e.port = S(o["port"]);
    e.api = S(o["api"]);
    for (const QJsonValue &p : o["params"].toArray())
        e.params.emplace_back(S(p.toObject()["name"]), S(p.toObject()["value"]));
    e.status = S(o["status"]);
    e.seconds = o["seconds"].toDouble();
    return e;
}

} // namespace

HistoryEntry HistoryEntryFor(const CallRequest &request, const CallOutcome &outcome,
                             std::string time)
{
    HistoryEntry e;
    e.time = std::move(time);
    e.host = request.host;
    e.connectionType = request.connectionType;
    // Port 0 (the route's default) is kept as an empty text, so a reloaded call leaves the port
    // field empty as it was.
    e.port = request.port ? std::to_string(request.port) : "";
    e.api = request.api;
    for (const CallParam &p : request.params) {
        // Parameters marked secret are dropped here, so neither the history nor its file holds a
        // password value.
        if (!p.secret)
            e.params.emplace_back(p.name, p.value);
    }
    e.status = outcome.passed ? "passed" : "failed";
    e.seconds = outcome.seconds;
    return e;
}

std::string HistoryLine(const HistoryEntry &e)
{
    char seconds[32];
    // Two decimals, e.g. 1.234 becomes "1.23 s".
    snprintf(seconds, sizeof seconds, "%.2f s", e.seconds);
    // e.g. host "vault1" with port "8443" gives "vault1:8443"; an empty port gives just the host.
    std::string where = e.host + (e.port.empty() ? "" : ":" + e.port);
    std::string line = e.time + "  " + e.api + "  " + e.status + "  " + where + "  " +
                       e.connectionType + "  " + seconds;
    // The parameters, each value cut to 40 bytes so that one long value
    // does not hide the others.
    for (const auto &[name, value] : e.params) {
        // e.g. a value of 45 bytes shows its first 40 bytes followed by "...".
        std::string shown = value.size() > 40 ? value.substr(0, 40) + "..." : value;
        line += "  " + name + "=" + shown;
    }
    return line;
}

History::History(std::string path, size_t cap) : path_(std::move(path)), cap_(cap) {}

std::string History::DefaultPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return (folder + "/reqview/history.json").toStdString();
}

bool History::Load()
{
    // Cleared first, so a missing, unreadable or malformed file leaves an empty history and
    // returns false.
    entries_.clear();
    QFile file(Q(path_));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    // The file lists newest first, so stopping at cap_ keeps the newest calls; elements that are
    // not objects are skipped and do not count toward the cap.
    for (const QJsonValue &value : document.array()) {
        if (entries_.size() == cap_)
            break;
        if (value.isObject())
            entries_.push_back(FromJson(value.toObject()));
    }
    return true;
}

bool History::Save() const
{
    QFileInfo info(Q(path_));
    // The folder is created on the first save, when it does not exist yet.
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    QJsonArray array;
    for (const HistoryEntry &e : entries_)
        array.append(ToJson(e));
    // QSaveFile writes to a temporary file and replaces the old one only on commit, so a failed
    // save leaves the previous history file as it was.
    QSaveFile file(Q(path_));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Only the user reads what was called with which values.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(array).toJson());
    return file.commit();
}

void History::Add(HistoryEntry entry)
{
    // The new entry goes in at index 0, the order RefreshHistoryList shows and LoadHistoryEntry
    // indexes; beyond cap_ the oldest entries at the end are dropped.
    entries_.insert(entries_.begin(), std::move(entry));
    if (entries_.size() > cap_)
        entries_.resize(cap_);
}
