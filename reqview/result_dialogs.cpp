// The table and comparison windows.

#include "result_dialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace
{

// Converts a standard string to a QString through QString::fromStdString, so UTF-8 input keeps its
// characters.
QString Q(const std::string &text)
{
    return QString::fromStdString(text);
}

// Results larger than this are not read into a tree for a comparison.
constexpr size_t kComparedBytes = 16u << 20;

// A column counts as a byte count when its name contains "size" or "bytes" anywhere, so
// "size-used" and "total-bytes" both qualify.
bool HoldsBytes(const std::string &column)
{
    return column.find("size") != std::string::npos || column.find("bytes") != std::string::npos;
}

QTableWidgetItem *Cell(const std::string &column, const std::string &value)
{
    // A value that parses as a whole number is stored as a number, so a click on the column head
    // sorts 9 before 10 rather than as text. Such a cell is right-aligned; any other value stays
    // plain text.
    auto *item = new QTableWidgetItem;
    bool whole = false;
    qlonglong number = Q(value).toLongLong(&whole);
    if (whole) {
        item->setData(Qt::DisplayRole, number);
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    } else
        item->setText(Q(value));
    // Only whole numbers in a byte column get a hover size: "1536" under "size-used" shows "1.5
    // KiB".
    if (whole && HoldsBytes(column))
        item->setToolTip(Q(HumanBytes(value)));
    return item;
}

} // namespace

RecordTableDialog::RecordTableDialog(RecordTable table, const QString &title, QWidget *parent)
    : QDialog(parent), table_(std::move(table))
{
    setObjectName("tableView");
    setWindowTitle(title);
    // The grid starts with one row per record and one column per field, so every setItem below
    // lands on an existing cell.
    auto *grid = new QTableWidget(static_cast<int>(table_.rows.size()),
                                  static_cast<int>(table_.columns.size()));
    grid->setObjectName("records");
    QStringList heads;
    for (const std::string &column : table_.columns)
        heads << Q(column);
    grid->setHorizontalHeaderLabels(heads);
    for (size_t r = 0; r < table_.rows.size(); r++) {
        for (size_t c = 0; c < table_.columns.size(); c++)
            grid->setItem(static_cast<int>(r), static_cast<int>(c),
                          Cell(table_.columns[c], table_.rows[r][c]));
    }
    // Sorting is turned on only after all cells are set; with it on during filling, rows could
    // move while row r was still being written.
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSortingEnabled(true);
    // Rows first appear ordered by the first column.
    grid->sortByColumn(0, Qt::AscendingOrder);
    grid->horizontalHeader()->setStretchLastSection(true);
    grid->resizeColumnsToContents();

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QPushButton *csv = buttons->addButton("Copy as &CSV", QDialogButtonBox::ActionRole);
    csv->setObjectName("copyCsv");
    // The CSV comes from the stored table_, not the grid, so it keeps record order whatever column
    // the user has sorted on.
    connect(csv, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(Q(TableCsv(table_))); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(
        new QLabel(QString("%1 records of %2").arg(table_.rows.size()).arg(Q(table_.recordName))));
    layout->addWidget(grid);
    layout->addWidget(buttons);
    // The window is about 110 average characters wide and 24 text lines tall, so it scales with
    // the font.
    resize(fontMetrics().averageCharWidth() * 110, fontMetrics().height() * 24);
}

CompareDialog::CompareDialog(std::vector<SessionResult> results, QWidget *parent)
    : QDialog(parent), results_(std::move(results))
{
    setObjectName("compareView");
    setWindowTitle("Compare two results");
    // The combo box rows match results_ by index, which ShowDifferences relies on to look up the
    // texts.
    before_ = new QComboBox;
    before_->setObjectName("before");
    after_ = new QComboBox;
    after_->setObjectName("after");
    for (QComboBox *box : {before_, after_}) {
        for (const SessionResult &result : results_)
            box->addItem(result.label);
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(40);
    }
    // The newest result against the one before it.
    before_->setCurrentIndex(results_.size() > 1 ? 1 : 0);
    // With a single result, both boxes pick it and the view reads "No differences."
    after_->setCurrentIndex(0);
    differences_ = new QPlainTextEdit;
    differences_->setObjectName("differences");
    differences_->setReadOnly(true);
    differences_->setLineWrapMode(QPlainTextEdit::NoWrap);
    differences_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // These connections come after the initial indices are set and differences_ is made; connected
    // earlier, the setCurrentIndex calls would reach ShowDifferences while differences_ was still
    // null.
    connect(before_, &QComboBox::currentIndexChanged, this, &CompareDialog::ShowDifferences);
    connect(after_, &QComboBox::currentIndexChanged, this, &CompareDialog::ShowDifferences);

    auto *choices = new QFormLayout;
    choices->addRow("&Before:", before_);
    choices->addRow("&After:", after_);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(choices);
    layout->addWidget(differences_, 1);
    layout->addWidget(buttons);
    resize(fontMetrics().averageCharWidth() * 120, fontMetrics().height() * 26);
    // Called once by hand, because setting the indices above fired no signal.
    ShowDifferences();
}

void CompareDialog::ShowDifferences()
{
    int a = before_->currentIndex(), b = after_->currentIndex();
    // An index of -1 means an empty box, which happens when there are no results.
    if (a < 0 || b < 0)
        return;
    const ResultText *first = results_[static_cast<size_t>(a)].text.get();
    const ResultText *second = results_[static_cast<size_t>(b)].text.get();
    // The size check comes before parsing, so a large result is never built into a tree.
    if (first->bytes > kComparedBytes || second->bytes > kComparedBytes) {
        differences_->setPlainText("These results are too large to compare here: save them and "
                                   "compare the files.");
        return;
    }
    // ParseResult gives null for text that does not parse; both trees are freed when they go out
    // of scope.
    ElemTree x = ParseResult(first->data), y = ParseResult(second->data);
    if (!x || !y) {
        differences_->setPlainText("A result could not be read for the comparison.");
        return;
    }
    std::vector<Difference> found = CompareResults(x.get(), y.get());
    // Zero differences gives "No differences.", one gives "1 difference:", and 3 gives "3
    // differences:", each difference then on a line of its own.
    QString text = found.empty()       ? QString("No differences.")
                   : found.size() == 1 ? QString("1 difference:\n")
                                       : QString("%1 differences:\n").arg(found.size());
    for (const Difference &d : found)
        text += "\n" + Q(DifferenceLine(d));
    differences_->setPlainText(text);
}
