// reqview: try out the server's APIs in a dialog.

#include <QApplication>
#include <QCommandLineParser>
#include <cstring>

#include "corvex/cx_version.h"
#include "reqview_dialog.h"

namespace
{

// The command line: its options, parsed against the running application.
struct CommandLine {
    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption host{"host", "Server name or address.", "host"};
    const QCommandLineOption port{"port", "Server port (empty: the default).", "port"};
    const QCommandLineOption user{"user", "User name.", "user"};
    const QCommandLineOption type{"connection-type", "HTTP, HTTPS or DCE/RPC.", "type"};
    const QCommandLineOption function{"function", "API to choose, such as system-get-version.",
                                      "name"};

    CommandLine()
    {
        parser.setApplicationDescription(
            "Try out the storage server's APIs: pick one, fill its parameters, press Test "
            "Function.\n"
            "The options fill the form over the settings kept from the last run; the password is "
            "always typed in the window.");
        parser.addOptions({host, port, user, type, function});
    }
};

// True when the command line asks for the help or the version text (before
// any "--"): those are printed without opening a window, so they work
// without a display.
bool AsksForText(int argc, char *argv[])
{
    static const char *const text_options[] = {"-h",         "--help", "-?",
                                               "--help-all", "-v",     "--version"};
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        for (const char *option : text_options) {
            if (strcmp(argv[i], option) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName("reqview");
    QCoreApplication::setApplicationVersion(CX_VERSION);
    if (AsksForText(argc, argv)) {
        // No window, so Qt's own window options (-platform, -style, ...)
        // are unknown here: the texts asked for go first. Each ends the
        // program; so does any error in the options, inside process().
        QCoreApplication app(argc, argv);
        CommandLine command_line;
        QCommandLineParser &parser = command_line.parser;
        parser.parse(QCoreApplication::arguments());
        if (parser.isSet(command_line.version))
            parser.showVersion();
        if (parser.isSet(command_line.help) && !parser.isSet("help-all"))
            parser.showHelp(0);
        parser.process(app);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setDesktopFileName("reqview");
    CommandLine command_line;
    command_line.parser.process(app);
    const QCommandLineParser &parser = command_line.parser;

    ReqviewDialog dialog;
    dialog.ApplyStartOptions(
        StartOptions{parser.value(command_line.host), parser.value(command_line.port),
                     parser.value(command_line.user), parser.value(command_line.type),
                     parser.value(command_line.function)});
    return RunReqview(dialog);
}
