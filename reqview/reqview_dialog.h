// The reqview window: connection settings on top; the function, its
// parameters, the output and the error below. A press of "Test Function"
// (or Enter) runs one call on a thread of its own, so the window keeps
// painting, and Cancel, Escape and Quit work while a server takes its time.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "call.h"
#include "function_table.h"
#include "history.h"
#include "result_dialogs.h"
#include "saved_calls.h"
#include "servers.h"

class ElidingLabel;
class QAbstractItemView;
class QAction;
class QCheckBox;
class QComboBox;
class QCompleter;
class QGroupBox;
class QHelpEvent;
class QLabel;
class QLayout;
class QVBoxLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class XmlHighlighter;
class QTimer;
class QWidget;

// What the command line may set before the dialog shows; empty means unset.
struct StartOptions {
    QString host;
    QString port;
    QString user;
    QString connectionType;
    QString function;
};

class ReqviewDialog : public QDialog
{
    Q_OBJECT

  public:
    explicit ReqviewDialog(QWidget *parent = nullptr);
    ~ReqviewDialog() override;

    // Put the options into the form, over the restored settings.
    void ApplyStartOptions(const StartOptions &options);

    bool LibraryStarted() const { return libraryStarted_; }
    bool CallRunning() const { return running_; }

    // Write the whole text of the last result to path; false when it could
    // not be written or there is no result.
    bool SaveResult(const QString &path);
    const FunctionTable &Table() const { return *table_; }

  signals:
    // A call ended and its result is shown.
    void CallFinished();

  public slots:
    void accept() override; // Enter: run the test, stay open
    void reject() override; // Quit, Escape and the close box

  protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void CreateConnectionFields();
    QGroupBox *BuildConnectionArea();
    QGroupBox *BuildFunctionArea();
    QLayout *BuildSavedCallsRow();
    void BuildParameterFields(QVBoxLayout *column);
    QGroupBox *BuildResultArea();
    QLayout *BuildOutputHead();
    QLayout *BuildButtonRow();
    void BuildLayout();
    void SetTabOrder();
    void FillLists();
    void RestoreSettings();
    void FillServers();
    void ChooseServer(int index);
    void StartLibrary();
    void OnConnectionTypeChosen(int index);
    void ShowParameterFields(int index);
    void OnTestFunction();
    void OnCallFinished(const CallRequest &request, const CallOutcome &outcome);
    void OnQuit();
    void CancelCall();
    void ShowOutput(const CallOutcome &outcome);
    void SaveWholeResult();
    void AppendOutputPiece();
    void KeepSessionResult(const QString &label, const std::shared_ptr<const ResultText> &text);
    void ShowTable();
    void ShowComparison();
    void ShowAbout();
    void CopyReqtoolCommand();
    void CopyCorvexCommand();
    void RefreshHistoryList();
    void LoadHistoryEntry(int index);
    void MarkInput(int k, const ParamSlot &slot);
    void EditLongValue(QLineEdit *field);
    bool RequiredInputsFilled(const FormState &form);
    void StartCall(const CallRequest &request);
    void EditRequestXml();
    void ShowHumanSize(QHelpEvent *help);
    void WatchListChoice(QAbstractItemView *list);
    void NoteListChoice(QObject *watched, QEvent *event);
    void LoadCall(const std::string &api,
                  const std::vector<std::pair<std::string, std::string>> &params);
    void RefreshSavedCalls();
    void LoadSavedCall(int index);
    void SaveCall();
    void RenameSavedCall();
    void DeleteSavedCall();
    void WriteSavedCalls();
    void ExportRunbook(bool chosenOnly);
    void ShowFind();
    void Find(bool backwards, bool fromStart);
    void ShowElapsed();
    FormState ReadForm() const;

    std::unique_ptr<FunctionTable> table_;
    History history_;
    SavedCalls savedCalls_;
    bool libraryStarted_ = false;
    bool startAttempted_ = false;
    bool running_ = false;
    bool listChoice_ = false; // the combo box event under way is a choice from its list
    std::vector<QAbstractItemView *> choiceLists_;
    QElapsedTimer elapsed_;
    std::shared_ptr<CallControl> control_; // the call running, to cancel it
    std::shared_ptr<const ResultText> lastResult_;
    std::vector<SessionResult> sessionResults_; // newest first
    std::vector<ServerChoice> servers_;         // of the profile file
    QString pendingOutput_;                     // text still to go into the output box
    qsizetype pendingFrom_ = 0;                 // the whole text of the last result

    QLineEdit *host_ = nullptr;
    QComboBox *connectionType_ = nullptr;
    QLineEdit *port_ = nullptr;
    QLineEdit *user_ = nullptr;
    QLineEdit *password_ = nullptr;
    QLineEdit *timeout_ = nullptr;
    QComboBox *server_ = nullptr;
    QLineEdit *deadline_ = nullptr;
    QComboBox *function_ = nullptr;
    QComboBox *historyList_ = nullptr;
    QComboBox *savedList_ = nullptr;
    QPushButton *saveCall_ = nullptr;
    QPushButton *renameSaved_ = nullptr;
    QPushButton *deleteSaved_ = nullptr;
    QPushButton *exportSaved_ = nullptr;
    QAction *exportChosen_ = nullptr;
    QLabel *paramHint_ = nullptr;
    std::array<QLabel *, kParamSlots> paramLabels_{};
    std::array<QLineEdit *, kParamSlots> paramFields_{};
    QLabel *notShown_ = nullptr;
    QPushButton *editRequest_ = nullptr;
    QCompleter *booleans_ = nullptr; // "true" and "false" for boolean inputs
    QLabel *outputLabel_ = nullptr;
    QPlainTextEdit *output_ = nullptr;
    QCheckBox *wrap_ = nullptr;
    QCheckBox *raw_ = nullptr;
    QPushButton *tableButton_ = nullptr;
    QPushButton *compareButton_ = nullptr;
    QWidget *findBar_ = nullptr;
    QLineEdit *findText_ = nullptr;
    QLabel *findStatus_ = nullptr;
    ElidingLabel *callStatus_ = nullptr;
    QLabel *errorLabel_ = nullptr;
    QPlainTextEdit *error_ = nullptr;
    QLabel *explanation_ = nullptr;
    XmlHighlighter *highlighter_ = nullptr;
    QPushButton *test_ = nullptr;
    QPushButton *quit_ = nullptr;
    QPushButton *about_ = nullptr;
    QPushButton *copy_ = nullptr;
    QPushButton *copyCorvex_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *save_ = nullptr;
    QTimer *ticker_ = nullptr;
    QTimer *cancelAgain_ = nullptr; // repeats a cancel until the call ends
};

// Run the dialog until it closes. A call still under way then cannot be
// waited for (the server may never answer): the program ends at once,
// its settings and history already written.
int RunReqview(ReqviewDialog &dialog);

// The about box: icon, "reqview utility 3.0" and OK.
class AboutDialog : public QDialog
{
    Q_OBJECT

  public:
    explicit AboutDialog(QWidget *parent = nullptr);
};
