// The reqview window under QTest on the offscreen platform: clicking,
// choosing and typing as a person would, against a scripted loopback
// server and against a corapi-sim child process.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QCompleter>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvex/cx_startup.h"
#include "corvex/cx_version.h"
#include "call.h"
#include "fixture_server.h"
#include "reqview_dialog.h"
#include "xml_highlighter.h"
#include "sim_process.h"

#if !defined(CORAPI_SIM) || !defined(REQTOOL) || !defined(CORVEX)
#error "CORAPI_SIM, REQTOOL and CORVEX must name the simulator, reqtool and corvex"
#endif

// Under LeakSanitizer: fontconfig, which Qt asks for fonts, keeps two
// blocks of its own to the end of the process; nothing of ours is excused.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace
{

using namespace std::chrono_literals;

// How long the window may go without answering during a large result: a
// tenth of a second, four times that under the sanitizers' slower build.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kAnswerMs = 400;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr qint64 kAnswerMs = 400;
#else
constexpr qint64 kAnswerMs = 100;
#endif
#else
constexpr qint64 kAnswerMs = 100;
#endif

QApplication &app()
{
    static int argc = 1;
    static char name[] = "reqview_test";
    static char *argv[] = {name, nullptr};
    static QApplication *application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *application;
}

std::string read_file(const QString &path)
{
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Process events until done() holds or ms pass.
bool wait_until(const std::function<bool()> &done, int ms = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Once a modal window opens (About, the failure box), hand it to act.
void when_modal_opens(std::function<void(QWidget *)> act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            poll->stop();
            poll->deleteLater();
            act(modal);
        }
    });
    poll->start(20);
}

class ReqviewWindow : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(dir_.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.filePath("config"));
        setenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8().constData(), 1);
        setenv("XDG_CONFIG_HOME", dir_.filePath("xdg").toUtf8().constData(), 1);
    }
    void TearDown() override
    {
        dialog_.reset();
        cx_shutdown();
    }

    // A new window, shown with the library started (or refused).
    ReqviewDialog &open(bool expect_start = true)
    {
        // One window per run of the program: the library starts once, so
        // the next window of the test process starts it anew.
        if (dialog_) {
            dialog_.reset();
            cx_shutdown();
        }
        dialog_ = std::make_unique<ReqviewDialog>();
        dialog_->show();
        if (expect_start) {
            dialog_->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
            EXPECT_TRUE(wait_until([this] { return dialog_->LibraryStarted(); }));
        }
        return *dialog_;
    }

    template <typename T>
    T *find(const char *name)
    {
        T *child = dialog_->findChild<T *>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QLineEdit *field(const char *name) { return find<QLineEdit>(name); }
    QLineEdit *param(int k) { return field(("paramField" + std::to_string(k)).c_str()); }
    QLabel *label(int k) { return find<QLabel>(("paramLabel" + std::to_string(k)).c_str()); }
    QPlainTextEdit *box(const char *name) { return find<QPlainTextEdit>(name); }
    QPushButton *button(const char *name) { return find<QPushButton>(name); }

    void type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    // Open a combo box's list and click the item with that text.
    void choose(const char *combo_name, const QString &text)
    {
        QComboBox *combo = find<QComboBox>(combo_name);
        int row = combo->findText(text);
        ASSERT_GE(row, 0) << text.toStdString();
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        QModelIndex index = view->model()->index(row, 0);
        view->scrollTo(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
        EXPECT_TRUE(wait_until([view] { return !view->isVisible(); }));
    }

    // Fill the connection area for a server on loopback.
    void connect_to(int port, const QString &password = "secret")
    {
        type(field("host"), "127.0.0.1");
        type(field("port"), QString::number(port));
        type(field("user"), "root");
        type(field("password"), password);
    }

    // Press "Test Function" and wait for the call to end.
    void run_test(QWidget *press_enter_in = nullptr)
    {
        int before = finished_;
        if (!connected_) {
            QObject::connect(dialog_.get(), &ReqviewDialog::CallFinished, [this] { finished_++; });
            connected_ = true;
        }
        if (press_enter_in)
            QTest::keyClick(press_enter_in, Qt::Key_Return);
        else
            QTest::mouseClick(button("test"), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return finished_ > before; }));
    }

    std::vector<std::string> visible_labels()
    {
        std::vector<std::string> labels;
        for (int k = 1; k <= kParamSlots; k++) {
            EXPECT_EQ(label(k)->isVisible(), param(k)->isVisible()) << k;
            if (label(k)->isVisible())
                labels.push_back(label(k)->text().toStdString());
        }
        return labels;
    }

    std::string settings_text() { return read_file(dir_.filePath("config/reqview/reqview.ini")); }

    QTemporaryDir dir_;
    std::unique_ptr<ReqviewDialog> dialog_;
    int finished_ = 0;
    bool connected_ = false;
};

// Run a command line copied from the window with the built reqtool, as
// pasted into a terminal: a pseudo-terminal (script) where the password is
// typed a moment later, once reqtool asks for it (typed earlier, the
// prompt's turning echo off would drop it); what it prints.
std::string run_copied(std::string command, const std::string &password)
{
    EXPECT_EQ(command.rfind("reqtool ", 0), 0u) << command;
    command.replace(0, 7, REQTOOL);
    std::string terminal = "(sleep 0.3; printf '%s\\n' " + ShellQuote(password) +
                           ") | script -qec " + ShellQuote(command) + " /dev/null";
    FILE *pipe = popen(terminal.c_str(), "r");
    if (!pipe)
        return "popen failed";
    std::string printed;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        printed.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return printed;
}

} // namespace

TEST_F(ReqviewWindow, FirstRunRestoredSettingsAndEveryWayToQuit)
{
    ReqviewDialog &d = open();
    EXPECT_EQ(field("host")->text(), "");
    EXPECT_EQ(field("user")->text(), "");
    EXPECT_EQ(find<QComboBox>("connectionType")->currentText(), "HTTP");
    EXPECT_TRUE(field("user")->isEnabled() && field("password")->isEnabled());
    EXPECT_EQ(find<QComboBox>("function")->currentText(), "system-get-version");
    EXPECT_FALSE(find<QLabel>("paramHint")->isVisible());
    EXPECT_TRUE(visible_labels().empty());
    QComboBox *functions = find<QComboBox>("function");
    ASSERT_EQ(functions->count(), 630);
    for (int i = 0; i < functions->count(); i++)
        ASSERT_FALSE(functions->itemText(i).isEmpty());

    // Quit stores host, user and connection type, never the password.
    type(field("host"), "storage1");
    type(field("user"), "admin");
    type(field("password"), "pw-never-stored");
    type(field("port"), "8580");
    QTest::mouseClick(button("quit"), Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
    std::string saved = settings_text();
    for (const char *line :
         {"[conndata]", "vaultname=storage1", "username=admin", "conntype=HTTP", "port=8580"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in " << saved;
    EXPECT_EQ(saved.find("pw-never-stored"), std::string::npos);

    // Restored at the next start; the password is empty. DCE/RPC chosen from
    // the list disables the credentials, HTTP enables them; a typed type
    // changes nothing and is saved as typed, here by Escape.
    ReqviewDialog &again = open();
    EXPECT_EQ(field("host")->text(), "storage1");
    EXPECT_EQ(field("user")->text(), "admin");
    EXPECT_EQ(field("password")->text(), "");
    EXPECT_EQ(field("port")->text(), "8580");
    choose("connectionType", "DCE/RPC");
    EXPECT_FALSE(field("user")->isEnabled() || field("password")->isEnabled());
    choose("connectionType", "HTTP");
    EXPECT_TRUE(field("user")->isEnabled() && field("password")->isEnabled());
    type(find<QComboBox>("connectionType")->lineEdit(), "Plain web");
    EXPECT_TRUE(field("user")->isEnabled());
    type(field("host"), "storage2");
    QTest::keyClick(field("host"), Qt::Key_Escape);
    EXPECT_FALSE(again.isVisible());
    EXPECT_NE(settings_text().find("conntype=Plain web"), std::string::npos);
    EXPECT_NE(settings_text().find("vaultname=storage2"), std::string::npos);

    // The close box saves the same way; DCE/RPC restored disables the credentials.
    open();
    EXPECT_EQ(find<QComboBox>("connectionType")->currentText(), "Plain web");
    EXPECT_TRUE(field("user")->isEnabled());
    type(find<QComboBox>("connectionType")->lineEdit(), "DCE/RPC");
    dialog_->close();
    EXPECT_NE(settings_text().find("conntype=DCE/RPC"), std::string::npos);
    open();
    EXPECT_FALSE(field("user")->isEnabled() || field("password")->isEnabled());
    choose("connectionType", "HTTPS");
    EXPECT_TRUE(field("user")->isEnabled() && field("password")->isEnabled());
}

TEST_F(ReqviewWindow, ChoosingFunctionsShowsTheirParameters)
{
    open();
    choose("function", "file-write-file");
    EXPECT_EQ(visible_labels(),
              (std::vector<std::string>{"data (string)", "offset (integer)",
                                        "overwrite (boolean, optional)", "path (string)"}));
    EXPECT_TRUE(find<QLabel>("paramHint")->isVisible());
    EXPECT_EQ(param(3)->toolTip(), "overwrite: boolean, optional");
    EXPECT_FALSE(find<QLabel>("notShown")->isVisible());

    // Choosing a function again clears its fields.
    type(param(1), "abc");
    choose("function", "file-write-file");
    EXPECT_EQ(param(1)->text(), "");

    // More than eight inputs: the first eight, and a note on the rest;
    // a password input is typed masked.
    choose("function", "auth-directory-set-config");
    EXPECT_EQ(visible_labels().size(), 8u);
    EXPECT_EQ(visible_labels()[3], "bind-password (string, optional)");
    EXPECT_EQ(param(4)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(param(5)->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(find<QLabel>("notShown")->isVisible());
    EXPECT_EQ(find<QLabel>("notShown")->text(), "9 more inputs of this API are not shown");

    choose("function", "system-get-version");
    EXPECT_TRUE(visible_labels().empty());
    EXPECT_FALSE(find<QLabel>("paramHint")->isVisible());
    EXPECT_FALSE(find<QLabel>("notShown")->isVisible());

    // Typing filters the list by any part of the name; choosing from the
    // filtered list shows that function's parameters.
    QComboBox *functions = find<QComboBox>("function");
    type(functions->lineEdit(), "Raid-G");
    QCompleter *completer = functions->completer();
    ASSERT_TRUE(wait_until([completer] { return completer->popup()->isVisible(); }));
    QStringList matching;
    for (int i = 0; i < functions->count(); i++) {
        if (functions->itemText(i).contains("raid-g"))
            matching << functions->itemText(i);
    }
    EXPECT_EQ(completer->completionCount(), matching.size());
    EXPECT_GE(matching.size(), 2);
    QTest::keyClick(completer->popup(), Qt::Key_Down);
    QTest::keyClick(completer->popup(), Qt::Key_Return);
    EXPECT_EQ(functions->currentText(), matching[0]);
    EXPECT_EQ(visible_labels(), (std::vector<std::string>{"name (string)"}));

    // The about box.
    std::string title, text, kit;
    when_modal_opens([&](QWidget *about) {
        title = about->windowTitle().toStdString();
        if (auto *label = about->findChild<QLabel *>("aboutText"))
            text = label->text().toStdString();
        if (auto *label = about->findChild<QLabel *>("kitVersion"))
            kit = label->text().toStdString();
        QTest::keyClick(about, Qt::Key_Return);
    });
    QTest::mouseClick(button("about"), Qt::LeftButton);
    EXPECT_EQ(title, "About reqview");
    EXPECT_EQ(text, "reqview utility 3.0");
    EXPECT_EQ(kit, "Client kit " CX_VERSION);
    EXPECT_TRUE(dialog_->isVisible());
}

TEST_F(ReqviewWindow, RequestsAndFailuresOnTheWire)
{
    // Failed results for volume-size, a reason of 300 characters for
    // quota-report, a result without status for system-get-future, and a
    // passed result with children otherwise.
    const std::string reason_300(300, 'x');
    fixture_server server([&](fixture_conn &conn) {
        std::string request = conn.read_request();
        std::string results =
            request.find("<volume-size>") != std::string::npos
                ? "<results status=\"failed\" reason=\"a &lt; b &gt; c &quot;d&quot; &amp; e\" "
                  "errno=\"14002\"/>"
            : request.find("<quota-report") != std::string::npos
                ? "<results status=\"failed\" reason=\"" + reason_300 + "\" errno=\"1\"/>"
            : request.find("<system-get-future") != std::string::npos
                ? "<results/>"
                : "<results status=\"passed\"><quotas><quota><volume>vol0</volume></quota>"
                  "</quotas></results>";
        conn.send(http_reply(200, "OK", corvex_reply(results)));
    });
    ASSERT_TRUE(server.ok());
    ReqviewDialog &d = open();
    connect_to(server.port(), "pw");

    // Only the filled field 2 is sent; Enter runs the test and keeps the window.
    choose("function", "volume-size");
    type(param(2), "vol0");
    run_test(field("host"));
    EXPECT_TRUE(d.isVisible());
    ASSERT_TRUE(server.wait_idle());
    std::string sent = server.requests().back();
    EXPECT_NE(sent.find("<volume-size><volume>vol0</volume></volume-size>"), std::string::npos)
        << sent;
    EXPECT_EQ(box("error")->toPlainText(), "a < b > c \"d\" & e");
    EXPECT_EQ(box("output")->document()->blockCount(), 1);
    EXPECT_NE(box("output")->toPlainText().indexOf("status=\"failed\""), -1);

    // A field of spaces is sent as spaces; two presses are two calls.
    type(param(1), "  ");
    run_test();
    run_test();
    ASSERT_TRUE(server.wait_idle());
    ASSERT_EQ(server.connections(), 3);
    for (int k : {1, 2}) {
        EXPECT_NE(server.requests()[k].find("<new-size>  </new-size><volume>vol0</volume>"),
                  std::string::npos)
            << server.requests()[k];
    }

    // A passed result shows its lines; the failure reason is cut to 255
    // characters; a result without status reads "Unknown".
    choose("function", "quota-report");
    run_test();
    EXPECT_EQ(box("error")->toPlainText().toStdString(), reason_300.substr(0, 255));
    choose("function", "volume-list-info");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "");
    EXPECT_EQ(box("output")->document()->blockCount(), 7)
        << box("output")->toPlainText().toStdString();
    EXPECT_NE(find<QLabel>("callStatus")->text().indexOf("Passed in"), -1);
    type(find<QComboBox>("function")->lineEdit(), "system-get-future");
    QTest::keyClick(find<QComboBox>("function")->lineEdit(), Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return box("error")->toPlainText() == "Unknown"; }));
    ASSERT_TRUE(server.wait_idle());
    EXPECT_NE(server.requests().back().find("<system-get-future/>"), std::string::npos);

    // Nothing goes out for a bad port or an empty function text.
    int calls = server.connections();
    type(field("port"), "99999");
    QTest::mouseClick(button("test"), Qt::LeftButton);
    EXPECT_EQ(box("error")->toPlainText(), "Port 99999 is not a number from 1 to 65535");
    // A failure the library builds: its reason is stored escaped and shown plain.
    type(field("port"), "1");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "Can't connect to host (err=10061).");
    type(field("port"), QString::number(server.port()));
    type(find<QComboBox>("function")->lineEdit(), "");
    QTest::mouseClick(button("test"), Qt::LeftButton);
    EXPECT_EQ(box("error")->toPlainText(), "Choose a function to test");
    EXPECT_EQ(server.connections(), calls);
}

TEST_F(ReqviewWindow, CallsAgainstTheSimulator)
{
    sim_process sim(CORAPI_SIM);
    ASSERT_GT(sim.port(), 0);
    open();
    connect_to(sim.port());

    run_test();
    EXPECT_NE(box("output")->toPlainText().indexOf("<results status=\"passed\">"), -1);
    EXPECT_NE(box("output")->toPlainText().indexOf("<version>corapi-sim"), -1);
    EXPECT_EQ(box("error")->toPlainText(), "");

    choose("function", "volume-create");
    type(param(1), "20m");
    type(param(2), "vol0");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "");
    choose("function", "volume-list-info");
    run_test();
    QString listing = box("output")->toPlainText();
    EXPECT_NE(listing.indexOf("<name>vol0</name>"), -1) << listing.toStdString();

    // Find in the output: Ctrl+F, type, Enter for the next match; Escape
    // closes the find field and leaves the window open.
    // The offscreen platform leaves no window active once a list has
    // closed; a person's click would make the window active again.
    QApplication::setActiveWindow(dialog_.get());
    box("output")->setFocus();
    QTest::keySequence(box("output"), QKeySequence::Find);
    QLineEdit *find_field = field("find");
    ASSERT_TRUE(find_field->isVisible());
    QTest::keyClicks(find_field, "size-");
    EXPECT_EQ(box("output")->textCursor().selectedText(), "size-");
    int first = box("output")->textCursor().position();
    QTest::keyClick(find_field, Qt::Key_Return);
    EXPECT_GT(box("output")->textCursor().position(), first);
    QTest::keyClicks(find_field, "nowhere");
    EXPECT_EQ(find<QLabel>("findStatus")->text(), "Not found");
    QTest::keyClick(find_field, Qt::Key_Escape);
    EXPECT_FALSE(find_field->isVisible());
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_FALSE(box("output")->document()->firstBlock().layout()->formats().isEmpty());

    // The copied command makes the same call through reqtool.
    QTest::mouseClick(button("copy"), Qt::LeftButton);
    std::string command = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(command, "reqtool -p " + std::to_string(sim.port()) +
                           " --password-prompt 127.0.0.1 root volume-list-info");
    std::string printed = run_copied(command, "secret");
    EXPECT_NE(printed.find("<name>vol0</name>"), std::string::npos) << printed;

    // A wrong password: the failure in the error box, the failed result in the output.
    type(field("password"), "wrong");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "HTTP POST - Authorization failed");
    EXPECT_NE(box("output")->toPlainText().indexOf("errno=\"13002\""), -1);

    // The history lists the calls, newest first, and loads one back; it
    // never holds a password.
    QComboBox *history = find<QComboBox>("history");
    ASSERT_EQ(history->count(), 4);
    EXPECT_NE(history->itemText(0).indexOf("volume-list-info  failed"), -1);
    choose("history", history->itemText(2));
    EXPECT_EQ(find<QComboBox>("function")->currentText(), "volume-create");
    EXPECT_EQ(param(1)->text(), "20m");
    EXPECT_EQ(param(2)->text(), "vol0");
    EXPECT_EQ(field("password")->text(), "wrong");
    std::string file = read_file(dir_.filePath("data/reqview/history.json"));
    EXPECT_NE(file.find("volume-create"), std::string::npos);
    EXPECT_EQ(file.find("secret"), std::string::npos);
    EXPECT_EQ(file.find("wrong"), std::string::npos);

    // HTTPS against a simulator that serves only TLS, with the certificate
    // it made at start (checked by neither the window nor reqtool without
    // CORVEX_CA_FILE); the copied command makes the same call with -s.
    sim_process tls(CORAPI_SIM, {"-s"});
    ASSERT_GT(tls.port(), 0);
    choose("connectionType", "HTTPS");
    connect_to(tls.port());
    choose("function", "system-get-version");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "");
    EXPECT_NE(box("output")->toPlainText().indexOf("<version>corapi-sim"), -1)
        << box("output")->toPlainText().toStdString();
    QTest::mouseClick(button("copy"), Qt::LeftButton);
    command = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(command, "reqtool -s -p " + std::to_string(tls.port()) +
                           " --password-prompt 127.0.0.1 root system-get-version");
    printed = run_copied(command, "secret");
    EXPECT_NE(printed.find("<version>corapi-sim"), std::string::npos) << printed;
}

TEST_F(ReqviewWindow, DceRpcGoesThroughTheAdministrationLibrary)
{
    // The simulator and the library in this process meet at this socket.
    std::string socket = dir_.filePath("rpc.sock").toStdString();
    setenv("CORAPI_SIM_RPC_SOCKET", socket.c_str(), 1);
    sim_process sim(CORAPI_SIM, {"-r"});
    ASSERT_GT(sim.port(), 0);
    ASSERT_TRUE(wait_until([&] { return access(socket.c_str(), F_OK) == 0; }));
    open();
    type(field("host"), "127.0.0.1");
    type(field("user"), "nobody");
    type(field("password"), "never-sent");
    choose("connectionType", "DCE/RPC");
    EXPECT_FALSE(field("user")->isEnabled());

    choose("function", "volume-create");
    type(param(1), "1g");
    type(param(2), "vol7");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "");
    choose("function", "volume-list-info");
    run_test();
    EXPECT_NE(box("output")->toPlainText().indexOf("<name>vol7</name>"), -1)
        << box("output")->toPlainText().toStdString();

    QTest::mouseClick(button("copy"), Qt::LeftButton);
    std::string command = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(command, "reqtool -r 127.0.0.1 '' '' volume-list-info");
    std::string printed = run_copied(command, "");
    EXPECT_NE(printed.find("<name>vol7</name>"), std::string::npos) << printed;
    unsetenv("CORAPI_SIM_RPC_SOCKET");
}

TEST_F(ReqviewWindow, StartUpFailureShowsTheBoxAndQuits)
{
    char message[64];
    ASSERT_EQ(cx_startup(message, sizeof message), 1);
    std::string title, text;
    when_modal_opens([&](QWidget *box) {
        title = box->windowTitle().toStdString();
        if (auto *m = qobject_cast<QMessageBox *>(box))
            text = m->text().toStdString();
        QTest::keyClick(box, Qt::Key_Return);
    });
    ReqviewDialog &d = open(false);
    ASSERT_TRUE(wait_until([&] { return !d.isVisible(); }));
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "cx_startup failed: already in use");
    EXPECT_FALSE(d.LibraryStarted());
    EXPECT_NE(settings_text().find("[conndata]"), std::string::npos);
}

TEST_F(ReqviewWindow, ServerThatNeverAnswersLeavesTheWindowAliveAndQuitEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child writes the moment it clicks Quit here.
    const char *stamp_path = getenv("REQVIEW_TEST_QUIT_STAMP");
    if (!stamp_path) {
        setenv("REQVIEW_TEST_QUIT_STAMP", dir_.filePath("quit-stamp").toUtf8().constData(), 1);
        stamp_path = getenv("REQVIEW_TEST_QUIT_STAMP");
    }
    fixture_server silent([](fixture_conn &conn) {
        conn.read_request();
        conn.hold_open();
    });
    ASSERT_TRUE(silent.ok());

    auto run_and_quit = [&] {
        ReqviewDialog &d = open();
        connect_to(silent.port());
        QTest::mouseClick(button("test"), Qt::LeftButton);
        QTimer::singleShot(1500, [&] {
            // Still painting and counting while the call waits; the button
            // stays off until it ends.
            bool alive = d.CallRunning() && !button("test")->isEnabled() &&
                         find<QLabel>("callStatus")->text().startsWith("Running... 1.") &&
                         !d.grab().isNull();
            if (!alive)
                _exit(3);
            std::ofstream(stamp_path)
                << std::chrono::steady_clock::now().time_since_epoch().count();
            QTest::mouseClick(button("quit"), Qt::LeftButton);
        });
        RunReqview(d);
        _exit(4); // RunReqview returned although a call was running
    };
    EXPECT_EXIT(run_and_quit(), ::testing::ExitedWithCode(0), "");
    long long clicked = 0;
    std::ifstream(stamp_path) >> clicked;
    ASSERT_GT(clicked, 0);
    auto since = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::steady_clock::duration(clicked);
    EXPECT_LT(since, 1s);
}

TEST_F(ReqviewWindow, CancelAndDeadlineStopACallInEachPhase)
{
    // Silent: takes the request and never answers. Trickling: answers
    // the head and then a body a few bytes at a time. Mute: never reads,
    // so a TLS handshake waits for ever.
    fixture_server silent([](fixture_conn &conn) {
        conn.read_request();
        conn.hold_open();
    });
    fixture_server trickling([](fixture_conn &conn) {
        conn.read_request();
        std::string body = "<?xml version=\"1.0\"?><corvex><results status=\"passed\">" +
                           std::string(200000, ' ') + "</results></corvex>";
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        conn.trickle(body, 16, 20);
    });
    fixture_server mute([](fixture_conn &conn) { conn.hold_open(); });
    ASSERT_TRUE(silent.ok() && trickling.ok() && mute.ok());

    enum class Stop { Button, Escape, Deadline };
    struct stop_case {
        const char *phase;
        fixture_server &server;
        const char *type;
        Stop stop;
        const char *reason; // part of the error box's text
    };
    const stop_case cases[] = {
        {"reply head", silent, "HTTP", Stop::Button, "cancelled"},
        {"reply body", trickling, "HTTP", Stop::Escape, "cancelled"},
        {"TLS handshake", mute, "HTTPS", Stop::Button, "cancelled"},
        {"reply head", silent, "HTTP", Stop::Deadline, "Timed out"},
        {"reply body", trickling, "HTTP", Stop::Deadline, "Timeout"},
    };
    ReqviewDialog &d = open();
    QObject::connect(&d, &ReqviewDialog::CallFinished, [this] { finished_++; });
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.phase);
        type(find<QComboBox>("connectionType")->lineEdit(), c.type);
        connect_to(c.server.port());
        type(field("deadline"), c.stop == Stop::Deadline ? "0.2" : "");
        int before = finished_;
        QTest::mouseClick(button("test"), Qt::LeftButton);
        ASSERT_TRUE(d.CallRunning());
        EXPECT_TRUE(button("cancel")->isEnabled());
        QTest::qWait(150);
        auto stopped = std::chrono::steady_clock::now();
        if (c.stop == Stop::Button)
            QTest::mouseClick(button("cancel"), Qt::LeftButton);
        else if (c.stop == Stop::Escape)
            QTest::keyClick(field("host"), Qt::Key_Escape);
        ASSERT_TRUE(wait_until([&] { return finished_ > before; }, 3000));
        if (c.stop != Stop::Deadline) {
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
        }
        EXPECT_TRUE(d.isVisible());
        EXPECT_NE(box("error")->toPlainText().indexOf(c.reason, 0, Qt::CaseInsensitive), -1)
            << box("error")->toPlainText().toStdString();
        EXPECT_FALSE(find<QLabel>("explanation")->text().isEmpty());
        EXPECT_EQ(find<QLabel>("callStatus")->text().startsWith("Cancelled after"),
                  c.stop != Stop::Deadline);
        EXPECT_TRUE(button("test")->isEnabled());
        EXPECT_FALSE(button("cancel")->isEnabled());
    }
    // With no call running, Escape quits as ever.
    QTest::keyClick(field("host"), Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
}

TEST_F(ReqviewWindow, TypedTextConfirmedWithEnterChangesNeitherFieldsNorLabels)
{
    // The connection-type box: typed text, even a list entry, confirmed
    // with Enter leaves the credentials as the last choice set them.
    open();
    QLineEdit *conn_type = find<QComboBox>("connectionType")->lineEdit();
    type(conn_type, "DCE/RPC");
    QTest::keyClick(conn_type, Qt::Key_Return);
    EXPECT_TRUE(field("user")->isEnabled() && field("password")->isEnabled());
    choose("connectionType", "DCE/RPC");
    type(conn_type, "HTTP");
    QTest::keyClick(conn_type, Qt::Key_Return);
    EXPECT_FALSE(field("user")->isEnabled() || field("password")->isEnabled());

    // The function box: a typed name confirmed with Enter, with or without
    // the filtered list open, leaves the parameter area as it was.
    choose("function", "volume-size");
    const std::vector<std::string> shown = visible_labels();
    QComboBox *functions = find<QComboBox>("function");
    for (const char *typed : {"file-write-file", "system-get-version"}) {
        type(functions->lineEdit(), typed);
        QWidget *popup = functions->completer()->popup();
        QTest::keyClick(popup->isVisible() ? popup : functions->lineEdit(), Qt::Key_Return);
        EXPECT_EQ(visible_labels(), shown) << typed;
        EXPECT_EQ(functions->currentText(), typed);
    }

    // A typed type that is not in the list, from the command line or a
    // history entry, goes out as HTTP with login: the credentials stay on.
    dialog_->ApplyStartOptions(StartOptions{"", "", "", "foo", ""});
    EXPECT_TRUE(field("user")->isEnabled() && field("password")->isEnabled());
    dialog_->ApplyStartOptions(StartOptions{"", "", "", "DCE/RPC", ""});
    EXPECT_FALSE(field("user")->isEnabled());
}

TEST_F(ReqviewWindow, WindowKeepsItsShapeAndTabReachesEveryControl)
{
    fixture_server server(answer_with(http_reply(
        200, "OK", corvex_reply("<results status=\"passed\"><size>1</size></results>"))));
    ASSERT_TRUE(server.ok());
    ReqviewDialog &d = open();
    // Fits a 1,024 x 700 screen with every button inside.
    EXPECT_LE(d.minimumSizeHint().width(), 1024);
    EXPECT_LE(d.minimumSizeHint().height(), 700);
    d.resize(1024, 700);
    QTest::qWait(20);
    for (const char *name : {"about", "copy", "copyCorvex", "save", "test", "cancel", "quit"}) {
        QRect inside = button(name)->rect().translated(button(name)->mapTo(&d, QPoint()));
        EXPECT_TRUE(d.rect().contains(inside)) << name;
    }
    EXPECT_GT(box("output")->width(), 500);

    // A long copied command and a long status elide; the window keeps its width.
    const int width = d.width();
    EXPECT_FALSE(find<QComboBox>("history")->isEnabled());
    connect_to(server.port());
    choose("function", "volume-size");
    type(param(1), QString(400, 'x'));
    type(param(2), "vol0");
    QTest::mouseClick(button("copy"), Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(d.width(), width);
    EXPECT_TRUE(find<QLabel>("callStatus")->text().endsWith(QChar(0x2026)));
    EXPECT_TRUE(find<QLabel>("callStatus")->toolTip().startsWith("Copied: reqtool"));
    run_test();
    QTest::qWait(20);
    EXPECT_EQ(d.width(), width);

    // The history box, enabled now, shows the call with its parameters.
    QComboBox *history = find<QComboBox>("history");
    EXPECT_TRUE(history->isEnabled());
    EXPECT_NE(history->currentText().indexOf("volume=vol0"), -1)
        << history->currentText().toStdString();

    // Tab from the host field goes round every enabled control in reading
    // order, each showing that it has the focus.
    QApplication::setActiveWindow(&d);
    field("host")->setFocus();
    std::vector<std::string> reached;
    for (int k = 0; k < 40; k++) {
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        reached.push_back(focus->objectName().toStdString());
        QImage focused = focus->grab().toImage();
        QTest::keyClick(focus, Qt::Key_Tab);
        QWidget *next = QApplication::focusWidget();
        if (next != focus) {
            EXPECT_NE(focus->grab().toImage(), focused) << "no visible focus: " << reached.back();
        }
        if (next == field("host"))
            break;
    }
    EXPECT_EQ(reached, (std::vector<std::string>{
                           "host",        "connectionType", "port",        "user",    "password",
                           "timeout",     "deadline",       "function",    "history", "saveCall",
                           "paramField1", "paramField2",    "editRequest", "raw",     "table",
                           "wrap",        "output",         "error",       "about",   "copy",
                           "copyCorvex",  "save",           "test",        "quit"}));
}

TEST_F(ReqviewWindow, LargeAndHostileResults)
{
    // A right-to-left override in a reply shows as an escape, never applied.
    fixture_server hostile(answer_with(http_reply(
        200, "OK", corvex_reply("<results status=\"passed\"><ref>a\u202e</ref>\u2028</results>"))));
    // 86 MB of volume records, sent a megabyte at a time.
    const std::string record = "<volume-info><name>vol0</name><size-total>1073741824</size-total>"
                               "<state>online</state><comment>" +
                               std::string(160, 'c') + "</comment></volume-info>";
    const size_t records_per_piece = (1u << 20) / record.size();
    const size_t pieces = 86;
    fixture_server large([&](fixture_conn &conn) {
        conn.read_request();
        std::string head = "<?xml version=\"1.0\"?><corvex><results status=\"passed\">";
        std::string tail = "</results></corvex>";
        std::string piece;
        for (size_t k = 0; k < records_per_piece; k++)
            piece += record;
        size_t length = head.size() + piece.size() * pieces + tail.size();
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                  head);
        for (size_t k = 0; k < pieces && conn.send(piece); k++) {
        }
        conn.send(tail);
    });
    ASSERT_TRUE(hostile.ok() && large.ok());
    ReqviewDialog &d = open();
    connect_to(hostile.port());
    run_test();
    QString shown = box("output")->toPlainText();
    EXPECT_NE(shown.indexOf("<ref>a\\u{202E}</ref>"), -1) << shown.toStdString();
    EXPECT_NE(shown.indexOf("\\u{2028}"), -1) << shown.toStdString();
    EXPECT_EQ(shown.indexOf(QChar(0x202E)), -1);
    EXPECT_EQ(shown.indexOf(QChar(0x2028)), -1);

    // The event loop answers all through the call and its display: the
    // longest gap between ticks of a 10 ms timer stays under 100 ms.
    connect_to(large.port());
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    ticks.start(10);
    run_test();
    ASSERT_TRUE(wait_until([&] { return box("output")->toPlainText().endsWith("file.]"); }));
    QTest::qWait(50);
    ticks.stop();
    EXPECT_LT(longest, kAnswerMs) << "ms without an answer from the event loop";
    struct rusage usage {
    };
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 1024 * 1024) << "KiB at the peak";

    // At most the first few megabytes are shown; the whole result is saved.
    EXPECT_EQ(box("error")->toPlainText(), "");
    shown = box("output")->toPlainText();
    EXPECT_LT(shown.size(), qsizetype(kShownBytes + 1000));
    EXPECT_TRUE(shown.endsWith("writes all of it to a file.]")) << shown.right(200).toStdString();
    EXPECT_TRUE(button("save")->isEnabled());
    QString saved = dir_.filePath("whole.xml");
    ASSERT_TRUE(d.SaveResult(saved));
    QFileInfo info(saved);
    EXPECT_GT(info.size(), qint64(pieces << 20) - 1000);
    std::ifstream whole(saved.toStdString());
    std::string first;
    std::getline(whole, first);
    EXPECT_EQ(first, "<results status=\"passed\">");
}

TEST(ReqviewColours, ReadableInALightAndADarkTheme)
{
    app();
    QPalette light = QApplication::style()->standardPalette();
    QPalette dark = light;
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::WindowText, Qt::white);
    EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    for (const QPalette &palette : {light, dark}) {
        const QColor base = palette.color(QPalette::Base);
        for (XmlKind kind :
             {XmlKind::Bracket, XmlKind::TagName, XmlKind::AttributeName, XmlKind::AttributeValue,
              XmlKind::Entity, XmlKind::Comment, XmlKind::Declaration}) {
            QColor colour = XmlColour(kind, palette);
            EXPECT_GE(ContrastRatio(colour, base), 4.5) << colour.name().toStdString();
            // The set's own colour, not the fallback to plain text.
            EXPECT_NE(colour, palette.color(QPalette::Text)) << static_cast<int>(kind);
        }
        EXPECT_GE(ContrastRatio(palette.color(QPalette::Text), base), 4.5);
    }
    // The output box colours with the theme in force, also after a change.
    ReqviewDialog d;
    d.setPalette(dark);
    auto *output = d.findChild<QPlainTextEdit *>("output");
    output->setPlainText("<results status=\"passed\"/>");
    QTextLayout *layout = output->document()->firstBlock().layout();
    ASSERT_FALSE(layout->formats().isEmpty());
    EXPECT_EQ(layout->formats()[0].format.foreground().color(),
              XmlColour(XmlKind::Bracket, output->palette()));
    EXPECT_EQ(output->palette().color(QPalette::Base), QColor(0x1e, 0x1e, 0x1e));
}

TEST_F(ReqviewWindow, FormsMarkAndCheckInputsAndSocketModeIsAChoice)
{
    fixture_server server([](fixture_conn &conn) {
        conn.read_request();
        conn.send(http_reply(200, "OK", corvex_reply("<results status=\"passed\"/>")));
    });
    ASSERT_TRUE(server.ok());
    open();
    connect_to(server.port());
    choose("function", "file-write-file");
    // Required inputs: bold labels and "required" in the field; the boolean
    // offers true and false.
    for (int k : {1, 2, 4}) {
        EXPECT_TRUE(label(k)->font().bold()) << k;
        EXPECT_EQ(param(k)->placeholderText(), "required") << k;
    }
    EXPECT_FALSE(label(3)->font().bold());
    EXPECT_EQ(param(3)->placeholderText(), "true or false");
    ASSERT_NE(param(3)->completer(), nullptr);
    EXPECT_EQ(param(3)->completer()->model()->rowCount(), 2);
    EXPECT_EQ(param(1)->completer(), nullptr);

    // A long value in the larger box, line breaks kept.
    when_modal_opens([](QWidget *editor) {
        editor->findChild<QPlainTextEdit *>("valueEditor")->setPlainText("line 1\nline 2");
        static_cast<QDialog *>(editor)->accept();
    });
    param(1)->findChild<QAction *>("editLonger")->trigger();
    EXPECT_EQ(param(1)->text(), "line 1\nline 2");

    // Empty required inputs: "Fill them first" sends nothing, "Send anyway" sends.
    type(param(4), "/vol/vol0/f");
    for (const char *answer : {"Fill them first", "Send anyway"}) {
        QString text;
        when_modal_opens([&](QWidget *box) {
            auto *ask = qobject_cast<QMessageBox *>(box);
            ASSERT_NE(ask, nullptr);
            text = ask->text();
            for (QAbstractButton *b : ask->buttons()) {
                if (b->text().remove('&') == answer)
                    b->click();
            }
        });
        int calls = server.connections();
        QTest::mouseClick(button("test"), Qt::LeftButton);
        EXPECT_EQ(text, "Required inputs are empty: offset.");
        if (std::string(answer) == "Send anyway") {
            ASSERT_TRUE(wait_until([&] { return !dialog_->CallRunning(); }));
            ASSERT_TRUE(server.wait_idle());
            EXPECT_EQ(server.connections(), calls + 1);
            EXPECT_NE(server.requests().back().find("<data>line 1\nline 2</data>"),
                      std::string::npos);
        } else {
            EXPECT_EQ(box("error")->toPlainText(), "Required inputs are empty: offset");
            EXPECT_EQ(server.connections(), calls);
        }
    }

    // Socket mode from the list: a call to the simulator's socket-mode port,
    // and the copied command makes the same call.
    sim_process sim(CORAPI_SIM, {"-q", "0"});
    ASSERT_GT(sim.qsm_port(), 0);
    choose("connectionType", "Socket mode");
    EXPECT_TRUE(field("user")->isEnabled());
    connect_to(sim.qsm_port());
    choose("function", "system-get-version");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "");
    EXPECT_NE(box("output")->toPlainText().indexOf("<version>corapi-sim"), -1);
    QTest::mouseClick(button("copy"), Qt::LeftButton);
    std::string command = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(command, "reqtool -Q -p " + std::to_string(sim.qsm_port()) +
                           " --password-prompt 127.0.0.1 root system-get-version");
    EXPECT_NE(run_copied(command, "secret").find("<version>corapi-sim"), std::string::npos);
}

TEST_F(ReqviewWindow, TableOfVolumesAndComparisonOfTwoResults)
{
    sim_process sim(CORAPI_SIM);
    ASSERT_GT(sim.port(), 0);
    open();
    connect_to(sim.port());
    auto create = [&](const char *volume, const char *size) {
        choose("function", "volume-create");
        type(param(1), size);
        type(param(2), volume);
        run_test();
        EXPECT_EQ(box("error")->toPlainText(), "");
    };
    create("vol0", "20m");
    create("vol1", "1g");
    choose("function", "volume-list-info");
    run_test();

    // One row per volume, sorted by a click on a column head; copied as CSV.
    QTest::mouseClick(button("table"), Qt::LeftButton);
    auto *view = dialog_->findChild<QDialog *>("tableView");
    ASSERT_NE(view, nullptr);
    auto *records = view->findChild<QTableWidget *>("records");
    ASSERT_EQ(records->rowCount(), 2) << box("output")->toPlainText().toStdString();
    int name_column = -1;
    for (int c = 0; c < records->columnCount(); c++) {
        if (records->horizontalHeaderItem(c)->text() == "name")
            name_column = c;
    }
    ASSERT_GE(name_column, 0);
    records->sortByColumn(name_column, Qt::DescendingOrder);
    EXPECT_EQ(records->item(0, name_column)->text(), "vol1");
    EXPECT_EQ(records->item(1, name_column)->text(), "vol0");
    QTest::mouseClick(view->findChild<QPushButton *>("copyCsv"), Qt::LeftButton);
    QStringList lines = QApplication::clipboard()->text().split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].split(',').contains("name"));
    EXPECT_TRUE(lines[1].startsWith("vol0,") || lines[1].contains(",vol0,"))
        << lines[1].toStdString();
    view->close();

    // Another volume, the list again: the comparison of the last two
    // results names the added volume and nothing else.
    create("vol2", "5m");
    choose("function", "volume-list-info");
    run_test();
    QTest::mouseClick(button("compare"), Qt::LeftButton);
    auto *compare = dialog_->findChild<QDialog *>("compareView");
    ASSERT_NE(compare, nullptr);
    auto *before = compare->findChild<QComboBox *>("before");
    auto *after = compare->findChild<QComboBox *>("after");
    EXPECT_EQ(after->currentIndex(), 0);
    before->setCurrentIndex(2); // the first volume-list-info, before vol2
    QString differences = compare->findChild<QPlainTextEdit *>("differences")->toPlainText();
    QStringList found = differences.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(found.size(), 2) << differences.toStdString();
    EXPECT_EQ(found[0], "1 difference:");
    EXPECT_TRUE(found[1].startsWith("added    results/volumes/volume-info[vol2]: vol2"))
        << found[1].toStdString();
}

TEST_F(ReqviewWindow, ServersOfTheProfileFileFillTheConnection)
{
    sim_process sim(CORAPI_SIM);
    ASSERT_GT(sim.port(), 0);
    ASSERT_TRUE(QDir().mkpath(dir_.filePath("xdg/corvex")));
    std::ofstream(dir_.filePath("xdg/corvex/servers.ini").toStdString())
        << "[lab]\nhost = 127.0.0.1\nport = " << sim.port()
        << "\ntransport = http\nuser = root\npassword-env = REQVIEW_TEST_PASSWORD\n"
           "[storage1]\nhost = storage1\nuser = admin\npassword-prompt = yes\n";
    setenv("REQVIEW_TEST_PASSWORD", "secret", 1);
    open();
    QComboBox *servers = find<QComboBox>("server");
    ASSERT_EQ(servers->count(), 2);
    EXPECT_TRUE(servers->isEnabled());

    // Typed password, HTTPS by default: the fields filled, the password to type.
    choose("server", "storage1");
    EXPECT_EQ(field("host")->text(), "storage1");
    EXPECT_EQ(field("user")->text(), "admin");
    EXPECT_EQ(field("port")->text(), "");
    EXPECT_EQ(find<QComboBox>("connectionType")->currentText(), "HTTPS");
    EXPECT_EQ(field("password")->text(), "");

    // The password from its source; the call goes through.
    choose("server", "lab");
    EXPECT_EQ(find<QComboBox>("connectionType")->currentText(), "HTTP");
    EXPECT_EQ(field("password")->text(), "secret");
    run_test();
    EXPECT_EQ(box("error")->toPlainText(), "");

    // The corvex command goes through the profile and makes the same call.
    QTest::mouseClick(button("copyCorvex"), Qt::LeftButton);
    std::string command = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(command, "corvex call lab system-get-version");
    command.replace(0, 6, CORVEX);
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        printed.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    EXPECT_NE(printed.find("corapi-sim"), std::string::npos) << printed;
    dialog_->close();
    EXPECT_EQ(settings_text().find("secret"), std::string::npos);
    unsetenv("REQVIEW_TEST_PASSWORD");
}

TEST_F(ReqviewWindow, SavedCallsAreKeptLoadedRenamedAndDeleted)
{
    open();
    auto answer = [](const QString &text) {
        when_modal_opens([text](QWidget *modal) {
            auto *ask = qobject_cast<QInputDialog *>(modal);
            ASSERT_NE(ask, nullptr);
            ask->setTextValue(text);
            ask->accept();
        });
    };
    choose("function", "volume-create");
    type(param(1), "20m");
    type(param(2), "vol0");
    answer("make vol0");
    QTest::mouseClick(button("saveCall"), Qt::LeftButton);
    choose("function", "user-set-password");
    type(param(1), "old-secret");
    type(param(2), "new-secret");
    type(param(3), "admin");
    answer("new password");
    QTest::mouseClick(button("saveCall"), Qt::LeftButton);
    QComboBox *saved = find<QComboBox>("savedCalls");
    ASSERT_EQ(saved->count(), 2);
    std::string file = read_file(dir_.filePath("data/reqview/saved-calls.json"));
    EXPECT_NE(file.find("make vol0"), std::string::npos);
    EXPECT_EQ(file.find("secret"), std::string::npos) << file;

    // Loaded back at the next start; renamed; deleted.
    open();
    saved = find<QComboBox>("savedCalls");
    choose("savedCalls", "make vol0");
    EXPECT_EQ(find<QComboBox>("function")->currentText(), "volume-create");
    EXPECT_EQ(param(1)->text(), "20m");
    EXPECT_EQ(param(2)->text(), "vol0");
    choose("savedCalls", "make vol0");
    answer("make the first volume");
    QTest::mouseClick(button("renameCall"), Qt::LeftButton);
    EXPECT_NE(saved->findText("make the first volume"), -1);
    EXPECT_EQ(saved->findText("make vol0"), -1);
    choose("savedCalls", "new password");
    EXPECT_EQ(param(3)->text(), "admin");
    EXPECT_EQ(param(2)->text(), "");
    QTest::mouseClick(button("deleteCall"), Qt::LeftButton);
    ASSERT_EQ(saved->count(), 1);
    EXPECT_EQ(read_file(dir_.filePath("data/reqview/saved-calls.json")).find("new password"),
              std::string::npos);

    // The saved calls as a corvex runbook that corvex checks and runs.
    QString one = dir_.filePath("calls.runbook");
    when_modal_opens([one](QWidget *modal) {
        auto *save = qobject_cast<QFileDialog *>(modal);
        ASSERT_NE(save, nullptr);
        save->selectFile(one);
        static_cast<QDialog *>(save)->accept();
    });
    QList<QAction *> exports = button("exportCalls")->menu()->actions();
    ASSERT_EQ(exports.size(), 2);
    exports[1]->trigger();
    std::string written = read_file(one);
    EXPECT_NE(written.find("step make-the-first-volume volume-create\n  size = 20m\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(written.find("new-password"), std::string::npos) << written;
    sim_process sim(CORAPI_SIM);
    ASSERT_GT(sim.port(), 0);
    setenv("REQVIEW_TEST_PASSWORD", "secret", 1);
    std::string corvex = std::string(CORVEX) + " run ";
    std::string book = ShellQuote(one.toStdString());
    for (const std::string &command :
         {corvex + "--check " + book, corvex +
                                          "-T http -u root --password-env REQVIEW_TEST_PASSWORD " +
                                          book + " 127.0.0.1:" + std::to_string(sim.port())})
        EXPECT_EQ(system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    unsetenv("REQVIEW_TEST_PASSWORD");
}

TEST_F(ReqviewWindow, RawReplyShowsTheRequestAndTheBytesAsTheyCame)
{
    QObject::connect(&open(), &ReqviewDialog::CallFinished, [this] { finished_++; });
    connected_ = true;
    const std::string reply = "<?xml version='1.0'?>\n<corvex><results  status='passed'>"
                              "<size>1</size></results></corvex>";
    fixture_server server(answer_with(http_reply(200, "OK", reply)));
    ASSERT_TRUE(server.ok());
    connect_to(server.port());
    choose("function", "volume-size");
    type(param(2), "vol0");
    find<QCheckBox>("raw")->setChecked(true);
    run_test();
    QString shown = box("output")->toPlainText();
    EXPECT_EQ(box("error")->toPlainText(), "");
    EXPECT_TRUE(shown.startsWith("INPUT:\n<?xml")) << shown.toStdString();
    EXPECT_NE(shown.indexOf("<volume-size><volume>vol0</volume></volume-size>"), -1);
    EXPECT_NE(shown.indexOf("OUTPUT:\n" + QString::fromStdString(reply)), -1)
        << shown.toStdString();
    EXPECT_TRUE(find<QLabel>("callStatus")->text().startsWith("Raw reply in"));

    // A byte count in the output shows its size for people on hover.
    QPlainTextEdit *output = box("output");
    output->setPlainText("<results>\n<size-total>1073741824</size-total>\n<count>4096</count>");
    auto tip_at = [&](int block, int column) {
        QTextCursor at(output->document()->findBlockByNumber(block));
        at.setPosition(at.position() + column);
        QPoint pos = output->cursorRect(at).center() + QPoint(2, 0);
        QHelpEvent help(QEvent::ToolTip, pos, output->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(output->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
    };
    EXPECT_EQ(tip_at(1, 14), "1.0 GiB (1073741824 bytes)");
    tip_at(2, 8); // a count, not of bytes: no size, the tip goes
    EXPECT_TRUE(wait_until([] { return !QToolTip::isVisible(); }, 2000));

    // The request as XML: shown for editing, refused with its line while
    // it is not well-formed, sent as edited.
    find<QCheckBox>("raw")->setChecked(false);
    std::string shown_xml, fault;
    when_modal_opens([&](QWidget *editor) {
        auto *xml = editor->findChild<QPlainTextEdit *>("requestXml");
        shown_xml = xml->toPlainText().toStdString();
        xml->setPlainText("<volume-size>\n<volume>vol9</volum>\n</volume-size>");
        QPushButton *send = editor->findChild<QPushButton *>("sendXml");
        send->click();
        fault = editor->findChild<QLabel *>("xmlError")->text().toStdString();
        xml->setPlainText("<volume-size>\n\t<volume>vol9</volume>\n</volume-size>");
        send->click();
    });
    int before = finished_;
    QTest::mouseClick(button("editRequest"), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return finished_ > before; }));
    EXPECT_EQ(shown_xml, "<volume-size>\n        <volume>vol0</volume>\n</volume-size>\n");
    EXPECT_EQ(fault.rfind("Line 2: ", 0), 0u) << fault;
    ASSERT_TRUE(server.wait_idle());
    EXPECT_NE(server.requests().back().find("<volume-size><volume>vol9</volume></volume-size>"),
              std::string::npos)
        << server.requests().back();

    // Unchecked, the same reply is read into a result again.
    run_test();
    shown = box("output")->toPlainText();
    EXPECT_TRUE(shown.startsWith("<results status=\"passed\">\n")) << shown.toStdString();
    EXPECT_NE(shown.indexOf("<size>1</size>"), -1);
}
