// The reqview window.

#include "reqview_dialog.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QShortcut>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolTip>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <utility>
#include <cstdio>
#include <unistd.h>

#include "connection.h"
#include "eliding_label.h"
#include "result_dialogs.h"
#include "servers.h"
#include "corvex/cx_startup.h"
#include "corvex/cx_version.h"
#include "xml_highlighter.h"

namespace
{

QString Q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Converts to UTF-8 for the helpers that take std::string.
std::string S(const QString &text)
{
    return text.toStdString();
}

// The application's icon: a stack of three disks on a blue tile.
QPixmap PaintIcon(int size)
{
    QPixmap pixmap(size, size);
    // Transparent fill so the rounded corners of the tile show what lies behind the icon.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x4e, 0x9a));
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.18, size * 0.18);
    // Each bar is 62% of the size wide and 16% high, centred; tops fall at 20%, 41% and 62%, so
    // the last ends at 78%. For size 64: w is 39.68, h 10.24, x 12.16.
    const qreal w = size * 0.62, h = size * 0.16, x = (size - w) / 2;
    for (int k = 0; k < 3; k++) {
        qreal y = size * 0.2 + k * size * 0.21;
        p.setBrush(QColor(0xe8, 0xef, 0xfa));
        p.drawRoundedRect(QRectF(x, y, w, h), h * 0.3, h * 0.3);
        p.setBrush(QColor(0x3f, 0xb9, 0x50));
        // A small dot near the right end of each bar, its radius a fifth of the bar's height.
        p.drawEllipse(QPointF(x + w - h * 0.55, y + h / 2), h * 0.2, h * 0.2);
    }
    return pixmap;
}

// The picture at the top left of the connection area.
QPixmap PaintBanner(const QFont &font, const QColor &colour)
{
    QFont title = font;
    // Title 1.8 times the dialog font's point size, bold.
    title.setPointSizeF(font.pointSizeF() * 1.8);
    title.setBold(true);
    QFontMetrics metrics(title);
    // The icon is square, twice the title's line height; the text starts a quarter icon after it,
    // and the width leaves another quarter icon spare at the right of the text.
    const int icon = metrics.height() * 2;
    QPixmap pixmap(icon + metrics.horizontalAdvance("reqview") + icon / 2, icon);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.drawPixmap(0, 0, PaintIcon(icon));
    p.setFont(title);
    p.setPen(colour);
    p.drawText(QRect(icon + icon / 4, 0, pixmap.width(), icon), Qt::AlignVCenter, "reqview");
    return pixmap;
}

// A buddy lets the label's mnemonic, such as the r of "Se&rver", move the focus to its field.
QLabel *Label(const QString &text, QWidget *buddy = nullptr)
{
    auto *label = new QLabel(text);
    if (buddy)
        label->setBuddy(buddy);
    return label;
}

// Buttons with a focus frame of their own: the default button otherwise
// looks the same with the focus as without it.
class FocusFrameStyle : public QProxyStyle
{
  public:
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        // The style's own button is drawn first; the dotted frame goes on top of it, and only for
        // a button that has the focus.
        QProxyStyle::drawControl(element, option, painter, widget);
        if (element == CE_PushButton && (option->state & State_HasFocus)) {
            QStyleOptionFocusRect focus;
            focus.QStyleOption::operator=(*option);
            // The frame sits 3 px inside the button; the extra -1 on drawRect keeps a 1 px pen
            // inside that rectangle's right and bottom edges.
            focus.rect = option->rect.adjusted(3, 3, -3, -3);
            // save and restore leave the painter's pen and brush as the style had them for
            // whatever it draws next.
            painter->save();
            painter->setPen(QPen(option->palette.color(QPalette::Highlight), 1, Qt::DotLine));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(focus.rect.adjusted(0, 0, -1, -1));
            painter->restore();
        }
    }
};

QString Seconds(double seconds)
{
    // Three decimals under ten seconds, one above: 2.5 gives "2.500 s", 12.34 gives "12.3 s".
    return QString::number(seconds, 'f', seconds < 10 ? 3 : 1) + " s";
}

} // namespace

// The table of 1024 entries of up to eight slots each is kept on the heap rather than inside the
// dialog object.
ReqviewDialog::ReqviewDialog(QWidget *parent)
    : QDialog(parent), table_(std::make_unique<FunctionTable>()), history_(History::DefaultPath()),
      savedCalls_(SavedCalls::DefaultPath())
{
    ClearFunctionTable(*table_);
    setWindowTitle("reqview");
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    setWindowIcon(QIcon(PaintIcon(64)));
    // Order matters: the widgets must exist before FillLists fills them; RestoreSettings comes
    // after FillLists so a saved connection type replaces the HTTP preset; the history and saved
    // calls are read before their lists are filled.
    BuildLayout();
    FillLists();
    RestoreSettings();
    FillServers();
    history_.Load();
    RefreshHistoryList();
    savedCalls_.Load();
    RefreshSavedCalls();
}

ReqviewDialog::~ReqviewDialog()
{
    // A window closed while a call runs pops the busy cursor that StartCall pushed, since
    // OnCallFinished will not run for it.
    if (running_)
        QApplication::restoreOverrideCursor();
}

// The fields of the connection: where, how, as whom, for how long.
void ReqviewDialog::CreateConnectionFields()
{
    host_ = new QLineEdit;
    host_->setObjectName("host");
    connectionType_ = new QComboBox;
    connectionType_->setObjectName("connectionType");
    connectionType_->setEditable(true);
    // Typed text is not added to the list and no completer rewrites it, so any connection type can
    // be typed; RouteFor treats unknown text as HTTP login.
    connectionType_->setInsertPolicy(QComboBox::NoInsert);
    connectionType_->setCompleter(nullptr);
    port_ = new QLineEdit;
    port_->setObjectName("port");
    port_->setPlaceholderText("default");
    port_->setToolTip("Port of the server; empty for the default of the connection type "
                      "(80 for HTTP, 443 for HTTPS)");
    user_ = new QLineEdit;
    user_->setObjectName("user");
    password_ = new QLineEdit;
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    timeout_ = new QLineEdit;
    timeout_->setObjectName("timeout");
    timeout_->setPlaceholderText("none");
    timeout_->setToolTip("Seconds each step of a call (connecting, sending, each wait for the "
                         "reply) may take; empty for no time-out");
    deadline_ = new QLineEdit;
    deadline_->setObjectName("deadline");
    deadline_->setPlaceholderText("none");
    deadline_->setToolTip("Seconds the whole call may take, however slowly the server answers "
                          "(decimals allowed); empty for no limit");
    server_ = new QComboBox;
    server_->setObjectName("server");
    server_->setToolTip("A server of the profile file that corvex reads (servers.ini): choosing "
                        "one fills the connection fields");
    server_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    server_->setMinimumContentsLength(12);
    connect(server_, &QComboBox::activated, this, &ReqviewDialog::ChooseServer);
    // activated also fires for Enter on typed text; listChoice_ is set by NoteListChoice only for
    // a real pick from the list, and exchange clears it so each pick is acted on once.
    connect(connectionType_, &QComboBox::activated, this, [this](int index) {
        if (std::exchange(listChoice_, false))
            OnConnectionTypeChosen(index);
    });
}

QGroupBox *ReqviewDialog::BuildConnectionArea()
{
    CreateConnectionFields();
    auto *area = new QGroupBox("Connection");
    auto *grid = new QGridLayout(area);
    auto *banner = new QLabel;
    banner->setPixmap(PaintBanner(font(), palette().color(QPalette::WindowText)));
    // The banner spans the four rows of the first column; the fields fill columns 1 to 5.
    grid->addWidget(banner, 0, 0, 4, 1, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(Label("Se&rver", server_), 0, 5);
    grid->addWidget(server_, 1, 5);
    grid->addWidget(Label("Connect to vault or simulator", host_), 0, 1, 1, 2);
    grid->addWidget(host_, 1, 1, 1, 2);
    grid->addWidget(Label("Connection type", connectionType_), 2, 1);
    grid->addWidget(connectionType_, 3, 1);
    grid->addWidget(Label("Port", port_), 2, 2);
    grid->addWidget(port_, 3, 2);
    grid->addWidget(Label("Username", user_), 0, 3);
    grid->addWidget(user_, 1, 3);
    grid->addWidget(Label("Password", password_), 2, 3);
    grid->addWidget(password_, 3, 3);
    grid->addWidget(Label("Time-out (s)", timeout_), 0, 4);
    grid->addWidget(timeout_, 1, 4);
    grid->addWidget(Label("Deadline (s)", deadline_), 2, 4);
    grid->addWidget(deadline_, 3, 4);
    // Only the banner, host/type and user/password columns grow; the port, time-out, deadline and
    // server columns keep their width.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(3, 2);
    // Room for seven digits plus 16 px for the field's frame and margins.
    const int digits = port_->fontMetrics().horizontalAdvance("0000000") + 16;
    for (QLineEdit *narrow : {port_, timeout_, deadline_})
        narrow->setMaximumWidth(digits);
    return area;
}

QGroupBox *ReqviewDialog::BuildFunctionArea()
{
    function_ = new QComboBox;
    function_->setObjectName("function");
    function_->setEditable(true);
    function_->setInsertPolicy(QComboBox::NoInsert);
    function_->setMaxVisibleItems(20);
    function_->setToolTip("Type any part of a name to filter the list");
    historyList_ = new QComboBox;
    historyList_->setObjectName("history");
    historyList_->setToolTip("Choose a call to load it back into the form");
    // Long names scroll in the box rather than widen the column.
    for (QComboBox *combo : {function_, historyList_}) {
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(24);
    }
    // Same guard as for the connection type: only a real pick from the list or its filtered popup
    // redraws the parameter area.
    connect(function_, &QComboBox::activated, this, [this](int index) {
        if (std::exchange(listChoice_, false))
            ShowParameterFields(index);
    });
    connect(historyList_, &QComboBox::activated, this, &ReqviewDialog::LoadHistoryEntry);

    auto *area = new QGroupBox("Function");
    auto *column = new QVBoxLayout(area);
    column->addWidget(Label("Choose a function to test", function_));
    column->addWidget(function_);
    column->addWidget(Label("Recent calls", historyList_));
    column->addWidget(historyList_);
    // The row is built before its label so savedList_ exists to be the label's buddy.
    QLayout *saved = BuildSavedCallsRow();
    column->addWidget(Label("Sa&ved calls", savedList_));
    column->addLayout(saved);
    column->addSpacing(fontMetrics().height() / 2);
    BuildParameterFields(column);
    column->addStretch(1);
    return area;
}

// The saved calls: their list, and buttons to save, rename and delete.
QLayout *ReqviewDialog::BuildSavedCallsRow()
{
    savedList_ = new QComboBox;
    savedList_->setObjectName("savedCalls");
    savedList_->setToolTip("Choose a saved call to load it into the form");
    savedList_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    savedList_->setMinimumContentsLength(4);
    auto small = [](const QString &text, const char *name, const QString &tip) {
        auto *b = new QPushButton(text);
        b->setObjectName(name);
        b->setToolTip(tip);
        // Not auto-default, so Enter in a form field does not press these buttons but reaches the
        // default Test Function button.
        b->setAutoDefault(false);
        return b;
    };
    saveCall_ =
        small("Save...", "saveCall", "Keep the call in the form under a name (never a password)");
    renameSaved_ = small("Rename...", "renameCall", "Rename the saved call chosen");
    deleteSaved_ = small("Delete", "deleteCall", "Delete the saved call chosen");
    exportSaved_ = small("Export", "exportCalls", "Write saved calls as a corvex runbook");
    // The menu is a child of the button and goes with it; exportChosen_ is kept so it can be
    // enabled only once a saved call is chosen.
    auto *exports = new QMenu(exportSaved_);
    exportChosen_ =
        exports->addAction("The chosen call as a runbook...", [this] { ExportRunbook(true); });
    exports->addAction("All saved calls as a runbook...", [this] { ExportRunbook(false); });
    exportSaved_->setMenu(exports);
    connect(savedList_, &QComboBox::activated, this, &ReqviewDialog::LoadSavedCall);
    connect(saveCall_, &QPushButton::clicked, this, &ReqviewDialog::SaveCall);
    connect(renameSaved_, &QPushButton::clicked, this, &ReqviewDialog::RenameSavedCall);
    connect(deleteSaved_, &QPushButton::clicked, this, &ReqviewDialog::DeleteSavedCall);
    auto *row = new QHBoxLayout;
    row->addWidget(savedList_, 1);
    for (QPushButton *b : {saveCall_, renameSaved_, deleteSaved_, exportSaved_})
        row->addWidget(b);
    return row;
}

// The eight parameter pairs, each field with a button for a larger box,
// the note on inputs not shown, and the request's XML.
void ReqviewDialog::BuildParameterFields(QVBoxLayout *column)
{
    paramHint_ = new QLabel("Choose input parameters (if required)");
    paramHint_->setObjectName("paramHint");
    column->addWidget(paramHint_);
    for (int k = 0; k < kParamSlots; k++) {
        QLineEdit *field = paramFields_[k] = new QLineEdit;
        // Object names count from 1, as the visible "param 1" to "param 8" labels do.
        field->setObjectName(QString("paramField%1").arg(k + 1));
        paramLabels_[k] = Label(QString("param %1").arg(k + 1), field);
        paramLabels_[k]->setObjectName(QString("paramLabel%1").arg(k + 1));
        QAction *longer = field->addAction(style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                           QLineEdit::TrailingPosition);
        longer->setObjectName("editLonger");
        longer->setToolTip("Edit the value in a larger box");
        // Each action captures its own field, so the larger box edits the value of the field whose
        // icon was pressed.
        connect(longer, &QAction::triggered, this, [this, field] { EditLongValue(field); });
        column->addWidget(paramLabels_[k]);
        column->addWidget(field);
    }
    // One completer shared by every boolean field, set by MarkInput; unfiltered popup mode offers
    // both values whatever is already typed.
    booleans_ = new QCompleter(QStringList{"true", "false"}, this);
    booleans_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    notShown_ = new QLabel;
    notShown_->setObjectName("notShown");
    notShown_->setWordWrap(true);
    column->addWidget(notShown_);
    editRequest_ = new QPushButton("Request &XML...");
    editRequest_->setObjectName("editRequest");
    editRequest_->setAutoDefault(false);
    editRequest_->setToolTip("See and edit the request as XML before sending it");
    connect(editRequest_, &QPushButton::clicked, this, &ReqviewDialog::EditRequestXml);
    column->addWidget(editRequest_, 0, Qt::AlignLeft);
}

QGroupBox *ReqviewDialog::BuildResultArea()
{
    output_ = new QPlainTextEdit;
    output_->setObjectName("output");
    output_->setReadOnly(true);
    output_->setLineWrapMode(QPlainTextEdit::NoWrap);
    output_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The highlighter colours the output document; changeEvent hands it the new palette when the
    // theme changes.
    highlighter_ = new XmlHighlighter(output_->document(), output_->palette());
    findText_ = new QLineEdit;
    findText_->setObjectName("find");
    findText_->setPlaceholderText("Find in output");
    // The find field is filtered so Enter and Escape are handled in eventFilter before the dialog
    // sees them.
    findText_->installEventFilter(this);
    findStatus_ = new QLabel;
    findStatus_->setObjectName("findStatus");
    callStatus_ = new ElidingLabel;
    callStatus_->setObjectName("callStatus");
    error_ = new QPlainTextEdit;
    error_->setObjectName("error");
    error_->setReadOnly(true);
    errorLabel_ = Label("Error (if any)", error_);
    explanation_ = new QLabel;
    explanation_->setObjectName("explanation");
    explanation_->setWordWrap(true);
    explanation_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    explanation_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Read-only boxes still take the keyboard, with a caret to show focus.
    for (QPlainTextEdit *box : {output_, error_})
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // textEdited fires only for typing, not for setText; each edit searches again from the start
    // of the current match so the match grows with the text.
    connect(findText_, &QLineEdit::textEdited, this, [this] { Find(false, true); });
    // The viewport gets the mouse and tooltip events of the output box; eventFilter turns tooltips
    // there into byte sizes.
    output_->viewport()->installEventFilter(this);
    auto *find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &ReqviewDialog::ShowFind);

    findBar_ = new QWidget;
    auto *findRow = new QHBoxLayout(findBar_);
    findRow->setContentsMargins(0, 0, 0, 0);
    findRow->addWidget(findText_, 1);
    findRow->addWidget(findStatus_);
    findBar_->hide();

    auto *area = new QGroupBox("Result");
    auto *column = new QVBoxLayout(area);
    column->addLayout(BuildOutputHead());
    column->addWidget(findBar_);
    column->addWidget(output_, 3);
    column->addWidget(callStatus_);
    column->addWidget(errorLabel_);
    column->addWidget(error_, 1);
    column->addWidget(explanation_);
    return area;
}

// The output's label, and the choices of how to see the result: raw, as a
// table, compared with another, long lines wrapped.
QLayout *ReqviewDialog::BuildOutputHead()
{
    outputLabel_ = Label("Output of test", output_);
    wrap_ = new QCheckBox("&Wrap long lines");
    wrap_->setObjectName("wrap");
    connect(wrap_, &QCheckBox::toggled, this, [this](bool on) {
        output_->setLineWrapMode(on ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    });
    tableButton_ = new QPushButton("Show as &table");
    tableButton_->setObjectName("table");
    tableButton_->setToolTip("The repeated records of the result, one row each");
    compareButton_ = new QPushButton("Com&pare...");
    compareButton_->setObjectName("compare");
    compareButton_->setToolTip("The differences between two results of this run");
    for (QPushButton *b : {tableButton_, compareButton_}) {
        b->setAutoDefault(false);
        // Table and comparison stay off until KeepSessionResult finds a result, or two, to work
        // on.
        b->setEnabled(false);
    }
    connect(tableButton_, &QPushButton::clicked, this, &ReqviewDialog::ShowTable);
    connect(compareButton_, &QPushButton::clicked, this, &ReqviewDialog::ShowComparison);
    raw_ = new QCheckBox("Ra&w reply");
    raw_->setObjectName("raw");
    raw_->setToolTip("Show the request document and the reply's bytes as they travel, unread");
    auto *head = new QHBoxLayout;
    head->addWidget(outputLabel_, 1);
    head->addWidget(raw_);
    head->addWidget(tableButton_);
    head->addWidget(compareButton_);
    head->addWidget(wrap_);
    return head;
}

QLayout *ReqviewDialog::BuildButtonRow()
{
    // One style object for all buttons of the row, parented to the dialog, which deletes it.
    auto *focusFrame = new FocusFrameStyle;
    focusFrame->setParent(this);
    auto button = [focusFrame](const QString &text, const char *name) {
        auto *b = new QPushButton(text);
        b->setStyle(focusFrame);
        b->setObjectName(name);
        b->setAutoDefault(false);
        return b;
    };
    about_ = button("&About reqview...", "about");
    copy_ = button("Copy as &reqtool command", "copy");
    copy_->setToolTip("Copy the reqtool command line that makes the same call; it asks for the "
                      "password");
    copyCorvex_ = button("Copy as corvex command", "copyCorvex");
    copyCorvex_->setToolTip("Copy the corvex command line that makes the same call, through the "
                            "server's profile when one was chosen");
    save_ = button("&Save the whole result...", "save");
    save_->setEnabled(false);
    test_ = button("Test &Function", "test");
    // Enter in the dialog presses this default button; accept() is overridden to run the test as
    // well.
    test_->setDefault(true);
    cancel_ = button("&Cancel call", "cancel");
    cancel_->setEnabled(false);
    cancel_->setToolTip("Stop the call under way (Escape does the same while a call runs)");
    quit_ = button("Quit", "quit");
    ticker_ = new QTimer(this);
    // The ticker updates the elapsed time ten times a second; cancelAgain_ repeats Cancel every 50
    // ms from CancelCall until the call ends.
    ticker_->setInterval(100);
    cancelAgain_ = new QTimer(this);
    cancelAgain_->setInterval(50);

    connect(about_, &QPushButton::clicked, this, &ReqviewDialog::ShowAbout);
    connect(copy_, &QPushButton::clicked, this, &ReqviewDialog::CopyReqtoolCommand);
    connect(copyCorvex_, &QPushButton::clicked, this, &ReqviewDialog::CopyCorvexCommand);
    connect(save_, &QPushButton::clicked, this, &ReqviewDialog::SaveWholeResult);
    connect(test_, &QPushButton::clicked, this, &ReqviewDialog::OnTestFunction);
    connect(cancel_, &QPushButton::clicked, this, &ReqviewDialog::CancelCall);
    connect(quit_, &QPushButton::clicked, this, &ReqviewDialog::OnQuit);
    connect(ticker_, &QTimer::timeout, this, &ReqviewDialog::ShowElapsed);
    // control_ is reset in OnCallFinished, which also stops this timer, so the check only covers a
    // tick already queued.
    connect(cancelAgain_, &QTimer::timeout, this, [this] {
        if (control_)
            control_->Cancel();
    });

    auto *row = new QHBoxLayout;
    row->addWidget(about_);
    row->addStretch(1);
    for (QPushButton *b : {copy_, copyCorvex_, save_, test_, cancel_, quit_})
        row->addWidget(b);
    return row;
}

void ReqviewDialog::BuildLayout()
{
    auto *columns = new QHBoxLayout;
    // The function column takes 2 parts of the width, the result column 5.
    columns->addWidget(BuildFunctionArea(), 2);
    columns->addWidget(BuildResultArea(), 5);
    auto *top = new QVBoxLayout(this);
    top->addWidget(BuildConnectionArea());
    top->addLayout(columns, 1);
    top->addLayout(BuildButtonRow());
    SetTabOrder();
    // Room for the result, within the screen (1024 x 700 at the least).
    QRect screen = QGuiApplication::primaryScreen()
                       ? QGuiApplication::primaryScreen()->availableGeometry()
                       : QRect(0, 0, 1024, 700);
    // e.g. an average character of 7 px, a line of 16 px and 1920 x 1080 available give min(1330,
    // 1728, 1400) = 1330 by min(832, 972, 1000) = 832.
    resize(std::min({fontMetrics().averageCharWidth() * 190, screen.width() * 9 / 10, 1400}),
           std::min({fontMetrics().height() * 52, screen.height() * 9 / 10, 1000}));
}

// Tab follows the reading order: the connection row, the function column,
// the result column, then the buttons left to right.
void ReqviewDialog::SetTabOrder()
{
    std::vector<QWidget *> order = {host_,        connectionType_, port_,       user_,
                                    password_,    timeout_,        deadline_,   server_,
                                    function_,    historyList_,    savedList_,  saveCall_,
                                    renameSaved_, deleteSaved_,    exportSaved_};
    for (QLineEdit *field : paramFields_)
        order.push_back(field);
    order.push_back(editRequest_);
    for (QWidget *w : std::initializer_list<QWidget *>{
             findText_, raw_, tableButton_, compareButton_, wrap_, output_, error_, about_, copy_,
             copyCorvex_, save_, test_, cancel_, quit_})
        order.push_back(w);
    // Each widget is chained to the one before it, so Tab walks the vector in order.
    for (size_t k = 1; k < order.size(); k++)
        setTabOrder(order[k - 1], order[k]);
}

void ReqviewDialog::FillLists()
{
    for (const std::string &type : ConnectionTypes())
        connectionType_->addItem(Q(type));
    // Sorting moves the items, so HTTP is selected by its text rather than by the index it was
    // added at.
    connectionType_->model()->sort(0);
    connectionType_->setCurrentIndex(connectionType_->findText(Q(std::string(kConnHttp))));

    table_->count = 0;
    // The note appears only when the catalog overflows; ShowParameterFields replaces it once a
    // function is chosen.
    if (!LoadFunctionTable(*table_))
        notShown_->setText(QString("The catalog holds %1 more APIs than the list can take")
                               .arg(table_->notLoaded));
    FillFunctionList(*table_, [this](const char *name) { function_->addItem(name); });
    function_->model()->sort(0);
    // The completer works on the list's own model, matching any part of a name in any case: typing
    // "version" offers "system-get-version".
    auto *completer = new QCompleter(function_->model(), function_);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setMaxVisibleItems(20);
    function_->setCompleter(completer);
    // Clicks and Enter in these three lists are the only ways NoteListChoice counts as a choice.
    for (QAbstractItemView *list : {connectionType_->view(), function_->view(), completer->popup()})
        WatchListChoice(list);
    // The boxes' text fields are watched so a key typed there clears listChoice_.
    connectionType_->lineEdit()->installEventFilter(this);
    function_->lineEdit()->installEventFilter(this);

    paramHint_->hide();
    for (int k = 0; k < kParamSlots; k++) {
        paramLabels_[k]->hide();
        paramFields_[k]->hide();
    }
    notShown_->setVisible(!notShown_->text().isEmpty());
    // Selected without a choice being accepted: the parameter area stays hidden.
    function_->setCurrentIndex(function_->findText("system-get-version"));
}

void ReqviewDialog::FillServers()
{
    // Servers are reread each time; index -1 shows the placeholder, so no server counts as chosen
    // until the user picks one.
    servers_ = LoadServers();
    server_->clear();
    for (const ServerChoice &server : servers_)
        server_->addItem(Q(server.name));
    server_->setPlaceholderText(servers_.empty() ? "none in servers.ini" : "choose");
    server_->setCurrentIndex(-1);
    server_->setEnabled(!servers_.empty());
}

// A server of the profile file fills the connection fields; its password
// comes from its source, or is to be typed.
void ReqviewDialog::ChooseServer(int index)
{
    // activated can pass -1, and the list may be out of step with servers_; such indexes are
    // ignored.
    if (index < 0 || static_cast<size_t>(index) >= servers_.size())
        return;
    const ServerChoice &server = servers_[static_cast<size_t>(index)];
    host_->setText(Q(server.host));
    port_->setText(Q(server.port));
    connectionType_->setEditText(Q(server.connectionType));
    // The server's connection type decides whether user and password fields are on, by the same
    // rule the call uses.
    bool login = RouteFor(server.connectionType).sendsLogin;
    user_->setEnabled(login);
    password_->setEnabled(login);
    user_->setText(Q(server.user));
    std::string password;
    // A password from the server's source fills the field; otherwise the field is cleared. The
    // local copy's bytes are wiped right after.
    password_->setText(PasswordFromSource(server, password) ? Q(password) : QString());
    explicit_bzero(password.data(), password.size());
    // Focus goes to the password only when it must still be typed.
    if (login && password_->text().isEmpty())
        password_->setFocus();
}

void ReqviewDialog::RestoreSettings()
{
    // The same INI file that OnQuit writes, in the user's scope under the name "reqview".
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "reqview", "reqview");
    ConnSettings saved = ReadConnSettings(settings);
    // Empty saved values leave the fields as they are, so a first run keeps HTTP and empty fields.
    if (!saved.host.empty())
        host_->setText(Q(saved.host));
    if (!saved.user.empty())
        user_->setText(Q(saved.user));
    if (!saved.connectionType.empty())
        connectionType_->setEditText(Q(saved.connectionType));
    if (!saved.port.empty())
        port_->setText(Q(saved.port));
    // Only the exact DCE/RPC text turns the credential fields off; any other restored type leaves
    // them on.
    if (connectionType_->currentText() == Q(std::string(kConnRpc))) {
        user_->setEnabled(false);
        password_->setEnabled(false);
    }
}

// Runs after the constructor, so each non-empty option overrides the restored setting; empty
// options leave it.
void ReqviewDialog::ApplyStartOptions(const StartOptions &options)
{
    if (!options.host.isEmpty())
        host_->setText(options.host);
    if (!options.port.isEmpty())
        port_->setText(options.port);
    if (!options.user.isEmpty())
        user_->setText(options.user);
    if (!options.connectionType.isEmpty()) {
        connectionType_->setEditText(options.connectionType);
        // RouteFor rather than CredentialsEnabledFor, so a typed type such as "https" keeps the
        // credentials on, as the call would send them.
        bool enabled = RouteFor(S(options.connectionType)).sendsLogin;
        user_->setEnabled(enabled);
        password_->setEnabled(enabled);
    }
    if (!options.function.isEmpty()) {
        int index = function_->findText(options.function);
        // A name in the list is chosen with its parameter area drawn; an unknown name is only put
        // into the box and the area stays as it was.
        if (index >= 0) {
            function_->setCurrentIndex(index);
            ShowParameterFields(index);
        } else {
            function_->setEditText(options.function);
        }
    }
}

void ReqviewDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // highlighter_ exists only once BuildResultArea has run; a palette change before that has
    // nothing to recolour.
    if (event->type() == QEvent::PaletteChange && highlighter_)
        highlighter_->SetPalette(palette());
}

void ReqviewDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // startAttempted_ makes this happen on the first show only, not when the window is shown
    // again.
    if (!startAttempted_) {
        startAttempted_ = true;
        // Start in the first connection field still to fill, else the function.
        QWidget *first = function_;
        // e.g. host and user restored, password empty: the password field gets the focus; with
        // DCE/RPC the credential fields are off and the function box gets it.
        for (QLineEdit *field : {host_, user_, password_}) {
            if (field->isEnabled() && field->text().isEmpty()) {
                first = field;
                break;
            }
        }
        first->setFocus();
        // Starting the library is put off to the event loop, after this event returns; until it
        // succeeds, OnTestFunction and EditRequestXml return at once.
        QTimer::singleShot(0, this, &ReqviewDialog::StartLibrary);
    }
}

void ReqviewDialog::StartLibrary()
{
    // Starts empty, so a failure that writes no text shows an empty message.
    char message[1024] = "";
    if (cx_startup(message, sizeof message)) {
        libraryStarted_ = true;
        return;
    }
    QMessageBox::critical(this, "Error", QString::fromUtf8(message));
    // A failed start still goes through OnQuit, saving the connection fields before closing.
    OnQuit();
}

void ReqviewDialog::OnConnectionTypeChosen(int index)
{
    // At most 255 characters of the chosen item are compared.
    bool enabled = CredentialsEnabledFor(S(connectionType_->itemText(index).left(255)));
    user_->setEnabled(enabled);
    password_->setEnabled(enabled);
}

void ReqviewDialog::ShowParameterFields(int index)
{
    // The item's text, cut to 255 characters, is looked up by display name; an unknown name leaves
    // the area unchanged.
    const FunctionEntry *entry = FindFunction(*table_, S(function_->itemText(index).left(255)));
    if (!entry)
        return;
    ParameterArea area = ParameterAreaFor(*entry);
    for (int k = 0; k < kParamSlots; k++) {
        const ParamPairState &pair = area.pairs[k];
        // Every field is cleared, hidden ones too, so values typed for the previous function are
        // not read into the next call.
        paramFields_[k]->clear();
        if (pair.visible) {
            paramLabels_[k]->setText(Q(pair.label));
            paramLabels_[k]->setToolTip(Q(pair.tooltip));
            paramFields_[k]->setToolTip(Q(pair.tooltip));
            // A parameter that carries a password is masked as it is typed.
            paramFields_[k]->setEchoMode(entry->params[k].secret ? QLineEdit::Password
                                                                 : QLineEdit::Normal);
            MarkInput(k, entry->params[k]);
        }
        paramLabels_[k]->setVisible(pair.visible);
        paramFields_[k]->setVisible(pair.visible);
    }
    paramHint_->setVisible(area.hintVisible);
    notShown_->setText(Q(area.notShownNote));
    notShown_->setVisible(area.notShown > 0);
}

// A required input has a bold label and says so in its field; a boolean
// offers true and false as it is typed.
void ReqviewDialog::MarkInput(int k, const ParamSlot &slot)
{
    QFont bold = paramLabels_[k]->font();
    // The label's own font is copied, so a required label that was bold turns normal again for an
    // optional one.
    bold.setBold(!slot.optional);
    paramLabels_[k]->setFont(bold);
    bool boolean = strcmp(slot.type, "boolean") == 0;
    QString hint = boolean ? "true or false" : QString();
    // e.g. required boolean "required: true or false", optional boolean "true or false", required
    // string "required", optional string no placeholder.
    if (!slot.optional)
        hint = hint.isEmpty() ? QString("required") : "required: " + hint;
    paramFields_[k]->setPlaceholderText(hint);
    paramFields_[k]->setCompleter(boolean ? booleans_ : nullptr);
}

// A larger box for a long value, its line breaks kept.
void ReqviewDialog::EditLongValue(QLineEdit *field)
{
    // A modal editor on the stack; Cancel leaves the field as it was.
    QDialog editor(this);
    editor.setWindowTitle("Edit value");
    auto *text = new QPlainTextEdit(field->text());
    text->setObjectName("valueEditor");
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, &editor, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &editor, &QDialog::reject);
    auto *layout = new QVBoxLayout(&editor);
    layout->addWidget(text);
    layout->addWidget(buttons);
    editor.resize(fontMetrics().averageCharWidth() * 80, fontMetrics().height() * 16);
    if (editor.exec() == QDialog::Accepted)
        field->setText(text->toPlainText());
}

FormState ReqviewDialog::ReadForm() const
{
    FormState form;
    form.host = S(host_->text());
    form.user = S(user_->text());
    form.password = S(password_->text());
    // The editable box's current text is whatever was typed, not only a list item.
    form.connectionType = S(connectionType_->currentText());
    form.port = S(port_->text());
    form.timeout = S(timeout_->text());
    form.deadline = S(deadline_->text());
    form.raw = raw_->isChecked();
    // The type of the server chosen from the profile file, while the form
    // still names its host.
    int chosen = server_->currentIndex();
    // e.g. a server chosen and its host then edited: the form no longer names that host and no
    // server type is passed.
    if (chosen >= 0 && static_cast<size_t>(chosen) < servers_.size() &&
        servers_[static_cast<size_t>(chosen)].host == form.host)
        form.serverType = servers_[static_cast<size_t>(chosen)].type;
    form.function = S(function_->currentText());
    // All eight fields are read, hidden ones included; ShowParameterFields keeps those empty.
    for (int k = 0; k < kParamSlots; k++)
        form.values[k] = S(paramFields_[k]->text());
    return form;
}

void ReqviewDialog::accept()
{
    // QDialog's default accept would close the window on Enter; here it runs the test instead.
    OnTestFunction();
}

void ReqviewDialog::OnTestFunction()
{
    // No second call while one runs, and none before the library has started.
    if (running_ || !libraryStarted_)
        return;
    CallRequest request;
    std::string problem;
    output_->clear();
    // Also empties the pending text, so an output piece still queued from the last call stops at
    // its next turn.
    pendingOutput_.clear();
    pendingFrom_ = 0;
    FormState form = ReadForm();
    if (!BuildCallRequest(*table_, form, request, problem)) {
        // An invalid form shows the reason in the error box and clears the status line; no call
        // starts.
        error_->setPlainText(Q(problem));
        callStatus_->SetFullText(QString());
        return;
    }
    // The user may still choose to fill the required inputs first, and then no call starts.
    if (!RequiredInputsFilled(form))
        return;
    StartCall(request);
}

void ReqviewDialog::StartCall(const CallRequest &request)
{
    // Cleared here too because EditRequestXml starts calls without passing through OnTestFunction.
    output_->clear();
    pendingOutput_.clear();
    error_->clear();
    explanation_->clear();
    // running_ is set before the thread starts; reject, CancelCall and the destructor rely on it.
    running_ = true;
    test_->setEnabled(false);
    cancel_->setEnabled(true);
    // Paired with restoreOverrideCursor in OnCallFinished, or in the destructor when the window
    // goes first.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    elapsed_.start();
    ShowElapsed();
    ticker_->start();

    // The call runs on its own thread; its outcome comes back to this one.
    // Should the window go first, the thread finishes and deletes itself.
    auto outcome = std::make_shared<CallOutcome>();
    auto control = std::make_shared<CallControl>();
    control_ = control;
    QThread *call = QThread::create(
        [request, outcome, control] { *outcome = RunCall(request, control.get()); });
    // finished comes from the worker thread; with the dialog as context the handler is queued onto
    // the dialog's thread and runs after RunCall has stored the outcome.
    connect(call, &QThread::finished, this,
            [this, request, outcome] { OnCallFinished(request, *outcome); });
    connect(call, &QThread::finished, call, &QObject::deleteLater);
    call->start();
}

// The form's API element as XML in an editor; sent as edited once it is
// well-formed, else the editor names the line at fault and stays.
void ReqviewDialog::EditRequestXml()
{
    CallRequest request;
    std::string problem;
    if (running_ || !libraryStarted_)
        return;
    // The same checks as a normal test build the request first; an invalid form never opens the
    // editor.
    if (!BuildCallRequest(*table_, ReadForm(), request, problem)) {
        error_->setPlainText(Q(problem));
        return;
    }
    QDialog editor(this);
    editor.setObjectName("requestEditor");
    editor.setWindowTitle("Request XML");
    auto *text = new QPlainTextEdit(Q(RequestXml(request)));
    text->setObjectName("requestXml");
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto *fault = new QLabel;
    fault->setObjectName("xmlError");
    fault->setWordWrap(true);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    QPushButton *send = buttons->addButton("&Send", QDialogButtonBox::AcceptRole);
    send->setObjectName("sendXml");
    connect(buttons, &QDialogButtonBox::rejected, &editor, &QDialog::reject);
    // Capturing by reference is sound here because this handler can only fire during
    // editor.exec(), while the locals still exist.
    connect(buttons, &QDialogButtonBox::accepted, &editor, [&] {
        int line = 0;
        std::string message;
        if (CheckRequestXml(S(text->toPlainText()), line, message))
            editor.accept();
        else
            fault->setText(QString("Line %1: %2").arg(line).arg(Q(message)));
    });
    auto *layout = new QVBoxLayout(&editor);
    layout->addWidget(text, 1);
    layout->addWidget(fault);
    layout->addWidget(buttons);
    editor.resize(fontMetrics().averageCharWidth() * 90, fontMetrics().height() * 20);
    if (editor.exec() != QDialog::Accepted)
        return;
    // The edited text replaces the request's XML; this path skips the check for empty required
    // inputs.
    request.requestXml = S(text->toPlainText());
    StartCall(request);
}

// Empty required inputs: the choice to send anyway (the server then names
// what it misses) or to fill them first.
bool ReqviewDialog::RequiredInputsFilled(const FormState &form)
{
    std::vector<std::string> missing = MissingRequired(*table_, form);
    if (missing.empty())
        return true;
    QStringList names;
    for (const std::string &name : missing)
        names << Q(name);
    QMessageBox ask(QMessageBox::Warning, "Required inputs",
                    "Required inputs are empty: " + names.join(", ") + ".", QMessageBox::NoButton,
                    this);
    QPushButton *send = ask.addButton("&Send anyway", QMessageBox::AcceptRole);
    ask.addButton("&Fill them first", QMessageBox::RejectRole);
    ask.exec();
    // Closing the box with Escape or its close button is not Send, so it counts as filling them
    // first.
    if (ask.clickedButton() == send)
        return true;
    error_->setPlainText("Required inputs are empty: " + names.join(", "));
    return false;
}

void ReqviewDialog::ShowElapsed()
{
    // After CancelCall the status says "Cancelling..." until the call ends.
    bool cancelling = control_ && control_->Cancelled();
    // e.g. 1234 ms gives "Running... 1.234 s".
    callStatus_->SetFullText((cancelling ? "Cancelling... " : "Running... ") +
                             Seconds(elapsed_.elapsed() / 1000.0));
}

void ReqviewDialog::OnCallFinished(const CallRequest &request, const CallOutcome &outcome)
{
    // Undoes what StartCall set up: flags, timers, cursor and buttons.
    running_ = false;
    control_.reset();
    ticker_->stop();
    cancelAgain_->stop();
    QApplication::restoreOverrideCursor();
    test_->setEnabled(true);
    cancel_->setEnabled(false);
    error_->setPlainText(Q(outcome.errorText));
    explanation_->setText(Q(outcome.explanation));
    ShowOutput(outcome);
    // Raw is tested first, then passed, then cancelled; anything else is a failure.
    const char *how = outcome.raw         ? "Raw reply in"
                      : outcome.passed    ? "Passed in"
                      : outcome.cancelled ? "Cancelled after"
                                          : "Failed in";
    // e.g. "Passed in 0.412 s, result of 2048 bytes".
    callStatus_->SetFullText(QString("%1 %2, result of %3 bytes")
                                 .arg(how)
                                 .arg(Seconds(outcome.seconds))
                                 .arg(outcome.resultBytes));
    QString now = QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss");
    HistoryEntry entry = HistoryEntryFor(request, outcome, S(now));
    // Raw replies are not kept for comparison; the history line labels the result that is.
    KeepSessionResult(Q(HistoryLine(entry)), outcome.raw ? nullptr : outcome.result);
    history_.Add(std::move(entry));
    // A failed save still leaves the entry in memory and in the list.
    history_.Save();
    RefreshHistoryList();
    // Emitted after output, status and history are all updated.
    emit CallFinished();
}

// Escape cancels the call under way; with none, it quits, as the close
// box does.
void ReqviewDialog::reject()
{
    // Escape and the close box both arrive here as QDialog's reject.
    if (running_)
        CancelCall();
    else
        OnQuit();
}

void ReqviewDialog::CancelCall()
{
    if (!running_ || !control_)
        return;
    // Cancel is repeated every 50 ms until the call ends; the button goes off so it cannot be
    // pressed twice; ShowElapsed shows "Cancelling..." at once instead of at the next tick.
    control_->Cancel();
    cancelAgain_->start();
    cancel_->setEnabled(false);
    ShowElapsed();
}

void ReqviewDialog::ShowOutput(const CallOutcome &outcome)
{
    lastResult_ = outcome.result;
    // Saving is offered whenever the outcome holds a result, whether the call passed or not.
    save_->setEnabled(lastResult_ != nullptr);
    QString text = Q(outcome.outputText);
    // kShownBytes >> 20 gives the shown part in whole MB; a result of 3670016 bytes reads as 3.5
    // MB.
    if (outcome.outputCut)
        text += QString("\n\n[The first %1 MB of %2 MB are shown: \"Save the whole result...\" "
                        "writes all of it to a file.]")
                    .arg(kShownBytes >> 20)
                    .arg(outcome.resultBytes / 1048576.0, 0, 'f', 1);
    // pendingFrom_ 0 makes the first piece replace the box's contents rather than append.
    pendingOutput_ = text;
    pendingFrom_ = 0;
    output_->clear();
    AppendOutputPiece();
}

// A long text goes into the output box a piece at a time, a piece per turn
// of the event loop, so that the window answers meanwhile; each piece is
// coloured as it goes in.
void ReqviewDialog::AppendOutputPiece()
{
    constexpr qsizetype kPiece = 32 * 1024;
    // Nothing left, or a new call emptied the text while a turn was queued: the pieces stop.
    if (pendingFrom_ >= pendingOutput_.size()) {
        pendingOutput_.clear();
        return;
    }
    qsizetype end = pendingOutput_.size();
    // A piece ends at the first newline at or after 32 KiB on; with no newline the rest goes in
    // one piece. e.g. 100000 characters with a newline at 40000: the first piece is 0 to 39999.
    if (end - pendingFrom_ > kPiece) {
        qsizetype newline = pendingOutput_.indexOf('\n', pendingFrom_ + kPiece);
        end = newline < 0 ? end : newline;
    }
    QString piece = pendingOutput_.mid(pendingFrom_, end - pendingFrom_);
    if (pendingFrom_ == 0)
        output_->setPlainText(piece);
    else
        output_->appendPlainText(piece);
    // The newline at the cut is skipped, since appendPlainText starts a new line of its own; in
    // the example the next piece starts at 40001.
    pendingFrom_ = end + 1;
    if (pendingFrom_ < pendingOutput_.size())
        QTimer::singleShot(0, this, &ReqviewDialog::AppendOutputPiece);
    else
        pendingOutput_.clear();
}

// The results of this run, newest first, for the comparison; a few only,
// as each may be large.
void ReqviewDialog::KeepSessionResult(const QString &label,
                                      const std::shared_ptr<const ResultText> &text)
{
    constexpr size_t kKept = 20;
    // A null result (raw reply or none) is not kept; the others go in at the front.
    if (text)
        sessionResults_.insert(sessionResults_.begin(), SessionResult{label, text});
    // One result at most goes in per call, so one pop keeps the list at 20.
    if (sessionResults_.size() > kKept)
        sessionResults_.pop_back();
    // lastResult_ was set by ShowOutput, which OnCallFinished runs before this.
    tableButton_->setEnabled(lastResult_ != nullptr);
    // A comparison needs at least two kept results.
    compareButton_->setEnabled(sessionResults_.size() >= 2);
}

void ReqviewDialog::ShowTable()
{
    // No result, a result that does not parse, or one without repeated records all end in the same
    // status message.
    ElemTree tree = lastResult_ ? ParseResult(lastResult_->data) : nullptr;
    RecordTable table;
    if (!tree || !RecordsOf(tree.get(), table)) {
        callStatus_->SetFullText("This result holds no repeated records to show as a table");
        return;
    }
    auto *view = new RecordTableDialog(std::move(table), function_->currentText(), this);
    // The table window is not modal and deletes itself when closed.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
}

void ReqviewDialog::ShowComparison()
{
    auto *view = new CompareDialog(sessionResults_, this);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->show();
}

void ReqviewDialog::SaveWholeResult()
{
    QString path = QFileDialog::getSaveFileName(this, "Save the whole result", "result.xml",
                                                "XML (*.xml);;All files (*)");
    // An empty path means the file dialog was cancelled, so no warning is shown.
    if (!path.isEmpty() && !SaveResult(path))
        QMessageBox::warning(this, "Save the whole result",
                             "The result could not be written to " + path);
}

bool ReqviewDialog::SaveResult(const QString &path)
{
    if (!lastResult_)
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Every byte of the last result is written, not just the part shown; commit reports a failed
    // write and leaves any existing file untouched.
    file.write(lastResult_->data, static_cast<qint64>(lastResult_->bytes));
    return file.commit();
}

void ReqviewDialog::OnQuit()
{
    // Writes the fields RestoreSettings reads on the next start; the password is not among them,
    // and a failed write is not reported.
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "reqview", "reqview");
    WriteConnSettings(settings, ConnSettings{S(host_->text()), S(user_->text()),
                                             S(connectionType_->currentText()), S(port_->text())});
    // done() is called directly because reject() is overridden to come back to OnQuit.
    QDialog::done(QDialog::Rejected);
}

void ReqviewDialog::ShowAbout()
{
    AboutDialog about(this);
    about.exec();
}

void ReqviewDialog::CopyReqtoolCommand()
{
    CallRequest request;
    std::string problem;
    // Copying needs a valid form as a call would; otherwise the reason goes to the error box and
    // the clipboard is left alone.
    if (!BuildCallRequest(*table_, ReadForm(), request, problem)) {
        error_->setPlainText(Q(problem));
        return;
    }
    QString command = Q(ReqtoolCommand(request));
    QApplication::clipboard()->setText(command);
    callStatus_->SetFullText("Copied: " + command);
}

void ReqviewDialog::CopyCorvexCommand()
{
    CallRequest request;
    std::string problem;
    if (!BuildCallRequest(*table_, ReadForm(), request, problem)) {
        error_->setPlainText(Q(problem));
        return;
    }
    // The chosen server's profile, while the form still names its host.
    int index = server_->currentIndex();
    // An index of -1 (nothing chosen) or beyond servers_ means no profile.
    const ServerChoice *server = index >= 0 && static_cast<size_t>(index) < servers_.size()
                                     ? &servers_[static_cast<size_t>(index)]
                                     : nullptr;
    // A server whose host was edited away no longer counts, and the plain command is copied.
    if (server && server->host != request.host)
        server = nullptr;
    // The third argument tells CorvexCommand whether the profile names a password key.
    QString command = Q(server ? CorvexCommand(request, server->name, !server->passwordKey.empty())
                               : CorvexCommand(request));
    QApplication::clipboard()->setText(command);
    callStatus_->SetFullText("Copied: " + command);
}

void ReqviewDialog::RefreshHistoryList()
{
    historyList_->clear();
    // Entries are added in history order, so list index k is Entries()[k], newest first.
    for (const HistoryEntry &entry : history_.Entries())
        historyList_->addItem(Q(HistoryLine(entry)));
    // The newest call shows in the box, which is off while there is none.
    historyList_->setPlaceholderText("No calls yet");
    historyList_->setEnabled(historyList_->count() > 0);
    // With any calls the newest shows; -1 leaves the placeholder in the disabled box.
    historyList_->setCurrentIndex(historyList_->count() > 0 ? 0 : -1);
}

void ReqviewDialog::LoadHistoryEntry(int index)
{
    // activated can pass -1; such indexes are ignored.
    if (index < 0 || static_cast<size_t>(index) >= history_.Entries().size())
        return;
    const HistoryEntry entry = history_.Entries()[static_cast<size_t>(index)];
    host_->setText(Q(entry.host));
    port_->setText(Q(entry.port));
    connectionType_->setEditText(Q(entry.connectionType));
    // The credential fields follow the restored type, as in ApplyStartOptions.
    bool enabled = RouteFor(entry.connectionType).sendsLogin;
    user_->setEnabled(enabled);
    password_->setEnabled(enabled);
    LoadCall(entry.api, entry.params);
}

// The function chosen and its parameter fields filled by name.
void ReqviewDialog::LoadCall(const std::string &api,
                             const std::vector<std::pair<std::string, std::string>> &params)
{
    // An API no longer in the list is only put into the box; its parameters are not restored.
    int item = function_->findText(Q(api));
    if (item < 0) {
        function_->setEditText(Q(api));
        return;
    }
    function_->setCurrentIndex(item);
    // ShowParameterFields clears every field first, so inputs not in the loaded call stay empty.
    ShowParameterFields(item);
    const FunctionEntry *function = FindFunction(*table_, api);
    for (const auto &[name, value] : params) {
        // Values are matched to slots by name; a name in none of the shown slots is dropped, and a
        // repeated name leaves its last value.
        for (int k = 0; function && k < function->inputCount; k++) {
            if (name == function->params[k].name)
                paramFields_[k]->setText(Q(value));
        }
    }
}

void ReqviewDialog::RefreshSavedCalls()
{
    savedList_->clear();
    for (const SavedCall &call : savedCalls_.Calls())
        savedList_->addItem(Q(call.name));
    savedList_->setPlaceholderText(savedCalls_.Calls().empty() ? "none yet" : "choose");
    // Nothing chosen, so rename, delete and exporting the chosen call stay off until LoadSavedCall
    // runs.
    savedList_->setCurrentIndex(-1);
    savedList_->setEnabled(!savedCalls_.Calls().empty());
    renameSaved_->setEnabled(false);
    deleteSaved_->setEnabled(false);
    exportChosen_->setEnabled(false);
    exportSaved_->setEnabled(!savedCalls_.Calls().empty());
}

void ReqviewDialog::LoadSavedCall(int index)
{
    // activated can pass -1; such indexes are ignored.
    if (index < 0 || static_cast<size_t>(index) >= savedCalls_.Calls().size())
        return;
    const SavedCall call = savedCalls_.Calls()[static_cast<size_t>(index)];
    LoadCall(call.api, call.params);
    renameSaved_->setEnabled(true);
    deleteSaved_->setEnabled(true);
    exportChosen_->setEnabled(true);
}

// Keep the form's call under a name; password parameters are left out.
void ReqviewDialog::SaveCall()
{
    CallRequest request;
    std::string problem;
    if (!BuildCallRequest(*table_, ReadForm(), request, problem)) {
        error_->setPlainText(Q(problem));
        return;
    }
    // The API's name is offered as the default; Cancel or a blank name gives an empty text and
    // nothing is saved.
    QString name = QInputDialog::getText(this, "Save the call",
                                         "Name of the call:", QLineEdit::Normal, Q(request.api))
                       .trimmed();
    if (name.isEmpty())
        return;
    savedCalls_.Put(SavedCallFor(S(name), request));
    WriteSavedCalls();
    // setCurrentIndex does not emit activated, so the form is not loaded again.
    savedList_->setCurrentIndex(savedList_->findText(name));
}

void ReqviewDialog::RenameSavedCall()
{
    QString from = savedList_->currentText();
    QString to =
        QInputDialog::getText(this, "Rename the call", "New name:", QLineEdit::Normal, from)
            .trimmed();
    // Cancel gives an empty text; an unchanged name needs no rename.
    if (to.isEmpty() || to == from)
        return;
    // When the rename fails nothing is written.
    if (!savedCalls_.Rename(S(from), S(to))) {
        callStatus_->SetFullText("A call named " + to + " is kept already");
        return;
    }
    WriteSavedCalls();
}

void ReqviewDialog::DeleteSavedCall()
{
    // The call is found by the name shown in the box; nothing is written when none is removed.
    if (savedCalls_.Remove(S(savedList_->currentText())))
        WriteSavedCalls();
}

// The chosen saved call, or all of them, written as a corvex runbook.
void ReqviewDialog::ExportRunbook(bool chosenOnly)
{
    std::vector<SavedCall> calls;
    for (const SavedCall &call : savedCalls_.Calls()) {
        // With chosenOnly only calls named as the box's current text go out; that action is on
        // only once a saved call is loaded.
        if (!chosenOnly || Q(call.name) == savedList_->currentText())
            calls.push_back(call);
    }
    QString path = QFileDialog::getSaveFileName(this, "Export as a corvex runbook", "calls.runbook",
                                                "Runbooks (*.runbook);;All files (*)");
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    std::string runbook = RunbookOf(calls);
    // Written only when opening, writing every byte and committing all succeed; the first failure
    // stops the rest.
    bool written = file.open(QIODevice::WriteOnly) &&
                   file.write(runbook.data(), static_cast<qint64>(runbook.size())) ==
                       static_cast<qint64>(runbook.size()) &&
                   file.commit();
    callStatus_->SetFullText(written ? "Exported to " + path : "Could not write " + path);
}

void ReqviewDialog::WriteSavedCalls()
{
    if (!savedCalls_.Save())
        callStatus_->SetFullText("The saved calls could not be written");
    // The list is refreshed either way, so it shows the calls held in memory.
    RefreshSavedCalls();
}

void ReqviewDialog::ShowFind()
{
    findBar_->show();
    findText_->setFocus();
    // The whole search text is selected so typing replaces it.
    findText_->selectAll();
}

void ReqviewDialog::Find(bool backwards, bool fromStart)
{
    QString text = findText_->text();
    if (text.isEmpty()) {
        findStatus_->clear();
        return;
    }
    QTextDocument::FindFlags flags;
    if (backwards)
        flags |= QTextDocument::FindBackward;
    if (fromStart) {
        // Search again from where the current match starts, as the text grows.
        QTextCursor cursor = output_->textCursor();
        // Searching resumes at the start of the current match, so typing "ab" after "a" can extend
        // the same match.
        cursor.setPosition(cursor.selectionStart());
        output_->setTextCursor(cursor);
    }
    bool found = output_->find(text, flags);
    if (!found) {
        // Wrap around once.
        QTextCursor cursor = output_->textCursor();
        // One more search from the end or start, for wrapping around.
        cursor.movePosition(backwards ? QTextCursor::End : QTextCursor::Start);
        output_->setTextCursor(cursor);
        found = output_->find(text, flags);
    }
    // A found match clears the status; an empty search text cleared it earlier.
    findStatus_->setText(found ? QString() : QString("Not found"));
}

// A combo box also reports Enter on text typed into it as a choice; only
// a click or Enter on an item of its list (or of the filtered list) is
// one. The lists' events come here before the boxes act on them; a key
// typed into a box's text, or Enter in a list without an item, is no choice.
void ReqviewDialog::WatchListChoice(QAbstractItemView *list)
{
    // Keys come to the list itself, mouse releases to its viewport, so both are watched.
    list->installEventFilter(this);
    list->viewport()->installEventFilter(this);
    choiceLists_.push_back(list);
}

void ReqviewDialog::NoteListChoice(QObject *watched, QEvent *event)
{
    // Any key typed into a box's own text means a later activated is not a list choice.
    if (event->type() == QEvent::KeyPress &&
        (watched == connectionType_->lineEdit() || watched == function_->lineEdit()))
        listChoice_ = false;
    for (QAbstractItemView *list : choiceLists_) {
        if (watched != list && watched != list->viewport())
            continue;
        bool enter = event->type() == QEvent::KeyPress &&
                     (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Return ||
                      static_cast<QKeyEvent *>(event)->key() == Qt::Key_Enter);
        // Enter counts only when the list has a current item; a mouse release in the list always
        // counts.
        if (enter)
            listChoice_ = list->currentIndex().isValid();
        else if (event->type() == QEvent::MouseButtonRelease)
            listChoice_ = true;
    }
}

// A byte count under the mouse in the output (a number in an element whose
// name holds "size" or "bytes") gets its size for people as a tooltip.
void ReqviewDialog::ShowHumanSize(QHelpEvent *help)
{
    // The word under the mouse and its block of text are looked at.
    QTextCursor cursor = output_->cursorForPosition(help->pos());
    cursor.select(QTextCursor::WordUnderCursor);
    QString word = cursor.selectedText();
    QString line = cursor.block().text();
    int tag = line.lastIndexOf('<', cursor.selectionStart() - cursor.block().position());
    QString name = tag < 0 ? QString() : line.mid(tag + 1).section('>', 0, 0);
    std::string human = HumanBytes(S(word));
    // The tip appears only when HumanBytes gives text for the word and the element's name holds
    // "size" or "bytes"; otherwise any tip shown is hidden.
    if (human.empty() || !(name.contains("size") || name.contains("bytes")))
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), Q(human) + " (" + word + " bytes)",
                           output_->viewport());
}

bool ReqviewDialog::eventFilter(QObject *watched, QEvent *event)
{
    NoteListChoice(watched, event);
    if (watched == output_->viewport() && event->type() == QEvent::ToolTip) {
        ShowHumanSize(static_cast<QHelpEvent *>(event));
        // The tooltip event is taken here so the box's default tooltip handling does not run.
        return true;
    }
    // In the find field Enter finds the next match and Escape closes the
    // field; neither reaches the dialog, where they would run the test or quit.
    if (watched == findText_ && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Shift+Enter finds the previous match, plain Enter the next.
            Find(key->modifiers() & Qt::ShiftModifier, false);
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            findBar_->hide();
            output_->setFocus();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

int RunReqview(ReqviewDialog &dialog)
{
    // exec returns once the dialog is done, through OnQuit or a failed start.
    dialog.exec();
    if (dialog.CallRunning()) {
        // The call's thread may sit in a read that never ends; leave
        // without the exit handlers, which would pull the library from
        // under it.
        fflush(nullptr);
        // _exit runs no atexit handlers or static destructors, so the library stays in place for
        // the thread still in it.
        _exit(0);
    }
    return 0;
}

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle("About reqview");
    auto *icon = new QLabel;
    icon->setPixmap(PaintIcon(48));
    auto *text = new QLabel("reqview utility 3.0");
    text->setObjectName("aboutText");
    // The kit's version is built in at compile time from CX_VERSION.
    auto *kit = new QLabel("Client kit " CX_VERSION);
    kit->setObjectName("kitVersion");
    auto *texts = new QVBoxLayout;
    texts->addWidget(text);
    texts->addWidget(kit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto *row = new QHBoxLayout;
    row->addWidget(icon);
    row->addLayout(texts, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}
