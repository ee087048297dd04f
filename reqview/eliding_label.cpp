// A label that elides its text to its width.

#include "eliding_label.h"

#include <QResizeEvent>

ElidingLabel::ElidingLabel(QWidget *parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

void ElidingLabel::SetFullText(const QString &text)
{
    // Only the first line: the label is one line high.
    fullText_ = text.section('\n', 0, 0);
    Elide();
}

QSize ElidingLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize ElidingLabel::sizeHint() const
{
    return QSize(fontMetrics().averageCharWidth() * 20, QLabel::sizeHint().height());
}

void ElidingLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    Elide();
}

void ElidingLabel::Elide()
{
    setText(fontMetrics().elidedText(fullText_, Qt::ElideRight, width()));
    setToolTip(text() == fullText_ ? QString() : fullText_);
}
