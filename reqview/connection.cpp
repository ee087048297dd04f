// Connection types, the port field and the settings kept between runs.

#include "connection.h"

#include <QSettings>
#include <QString>

#include "corvex/cx_server.h"

namespace
{

// Default ports that RouteFor hands out as defaultPort: 80 for DCE/RPC and plain HTTP login, 443
// for HTTPS; the socket route gets 0 instead.
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

// Group and keys shared by ReadConnSettings and WriteConnSettings; a name changed in one place
// only would make a saved value unreadable on the next run.
const char *const kGroup = "conndata";
const char *const kHostKey = "vaultname";
const char *const kUserKey = "username";
const char *const kTypeKey = "conntype";
const char *const kPortKey = "port";

// Reads one key of the group already entered by the caller; an absent key yields the empty QString
// default and so an empty std::string.
std::string Read(QSettings &settings, const char *key)
{
    return settings.value(key, QString()).toString().toStdString();
}

} // namespace

std::vector<std::string> ConnectionTypes()
{
    return {std::string(kConnHttp), std::string(kConnHttps), std::string(kConnRpc),
            std::string(kConnSocket)};
}

// Exact, case-sensitive comparison with the list texts, so DCE/RPC or any other text disables the
// user and password fields.
bool CredentialsEnabledFor(std::string_view chosen)
{
    return chosen == kConnHttp || chosen == kConnHttps || chosen == kConnSocket;
}

// Each test is an exact match, so typed text such as "https" or "Https" falls through to the last
// return, the login style over plain HTTP on port 80.
CallRoute RouteFor(std::string_view connectionType)
{
    if (connectionType == kConnRpc)
        return {CX_AUTH_RPC, CX_TRANSPORT_HTTP, false, kHttpPort};
    if (connectionType == kConnSocket)
        return {CX_AUTH_QSM, CX_TRANSPORT_QSM, true, 0};
    if (connectionType == kConnHttps)
        return {CX_AUTH_LOGIN, CX_TRANSPORT_HTTPS, true, kHttpsPort};
    return {CX_AUTH_LOGIN, CX_TRANSPORT_HTTP, true, kHttpPort};
}

std::optional<int> ParsePortField(std::string_view text)
{
    // Blanks and tabs are trimmed from both ends first, e.g. " 8080\t" becomes "8080", which
    // parses to 8080.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // A field holding nothing or only blanks means the route's default and gives 0, not an empty
    // optional.
    if (text.empty())
        return 0;
    // At most five digits, so the value stays at or below 99999 and the int below cannot overflow
    // before the range check; "123456" is refused here, "65536" at the range check.
    if (text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + (c - '0');
    }
    // "0" or "00000" parse to 0 and are refused here, unlike the empty field.
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

ConnSettings ReadConnSettings(QSettings &settings)
{
    // Every read is inside "conndata"; endGroup before returning leaves the caller's QSettings at
    // its top level again.
    settings.beginGroup(kGroup);
    ConnSettings values{Read(settings, kHostKey), Read(settings, kUserKey),
                        Read(settings, kTypeKey), Read(settings, kPortKey)};
    settings.endGroup();
    return values;
}

bool WriteConnSettings(QSettings &settings, const ConnSettings &values)
{
    settings.beginGroup(kGroup);
    settings.setValue(kHostKey, QString::fromStdString(values.host));
    settings.setValue(kUserKey, QString::fromStdString(values.user));
    settings.setValue(kTypeKey, QString::fromStdString(values.connectionType));
    settings.setValue(kPortKey, QString::fromStdString(values.port));
    settings.endGroup();
    // sync writes the file now rather than when the QSettings object goes away, so status()
    // reports a failed write to the caller.
    settings.sync();
    return settings.status() == QSettings::NoError;
}
