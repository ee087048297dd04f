// Colours for XML text in a text box, from the spans of xml_spans: one set
// for light and one for dark backgrounds, chosen by the palette's base
// colour, each readable on it.
#pragma once

#include <QColor>
#include <QPalette>
#include <QSyntaxHighlighter>

#include "xml_spans.h"

// The contrast ratio of two colours as accessibility guidelines define it:
// 1 (the same) to 21 (black on white); text needs 4.5.
double ContrastRatio(const QColor &a, const QColor &b);

// The colour of a kind of XML text on the palette's base colour: from the
// light or the dark set, or the palette's text colour should that not reach
// a contrast of 4.5.
QColor XmlColour(XmlKind kind, const QPalette &palette);

class XmlHighlighter : public QSyntaxHighlighter
{
  public:
    XmlHighlighter(QTextDocument *document, const QPalette &palette);

    // Colour anew for another palette (the theme changed).
    void SetPalette(const QPalette &palette);

  protected:
    void highlightBlock(const QString &text) override;

  private:
    QPalette palette_;
};
