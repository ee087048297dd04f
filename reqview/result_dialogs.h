// Windows beside the main one for a finished call: its records as a
// sortable table, and the differences between two results of this run.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <vector>

#include "call.h"
#include "result_views.h"

class QComboBox;
class QPlainTextEdit;

// A result of this run, for the comparison.
struct SessionResult {
    QString label; // the history line of its call
    std::shared_ptr<const ResultText> text;
};

// The records of a result: one row per record, sorted by a click on a
// column's head; whole numbers sort as numbers, and byte counts show a
// human size on hover. "Copy as CSV" puts the table on the clipboard.
class RecordTableDialog : public QDialog
{
    Q_OBJECT

  public:
    RecordTableDialog(RecordTable table, const QString &title, QWidget *parent);

  private:
    RecordTable table_;
};

// Two results chosen from those of this run, newest first, and their
// differences element by element.
class CompareDialog : public QDialog
{
    Q_OBJECT

  public:
    CompareDialog(std::vector<SessionResult> results, QWidget *parent);

  private:
    void ShowDifferences();

    std::vector<SessionResult> results_;
    QComboBox *before_ = nullptr;
    QComboBox *after_ = nullptr;
    QPlainTextEdit *differences_ = nullptr;
};
