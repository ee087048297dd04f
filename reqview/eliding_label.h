// A one-line label that shows as much of its text as fits, ending in an
// ellipsis, and the whole text as its tooltip: a long status never widens
// the window.
#pragma once

#include <QLabel>

class ElidingLabel : public QLabel
{
    Q_OBJECT

  public:
    explicit ElidingLabel(QWidget *parent = nullptr);

    void SetFullText(const QString &text);
    const QString &FullText() const { return fullText_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void Elide();

    QString fullText_;
};
