// Colours for XML text in a text box.

#include "xml_highlighter.h"

#include <QTextCharFormat>
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

// The light colour is for light backgrounds and the dark colour for dark ones.
struct KindColours {
    QRgb light, dark;
};

KindColours ColoursOf(XmlKind kind)
{
    switch (kind) {
    case XmlKind::Bracket:
    case XmlKind::TagName:
        return {0x1f4e9a, 0x8cb8ff};
    case XmlKind::AttributeName:
        return {0x8a3f00, 0xf0a868};
    case XmlKind::AttributeValue:
        return {0x17702f, 0x7ee787};
    case XmlKind::Entity:
        return {0x7a2e8e, 0xd8b4fe};
    case XmlKind::Comment:
    case XmlKind::Declaration:
        return {0x616161, 0xa8a8a8};
    }
    // Reached only for a value outside the enumerators.
    return {0x000000, 0xffffff};
}

double Luminance(const QColor &c)
{
    auto channel = [](double v) {
        // Linearises an sRGB channel in 0 to 1; the weighted sum that follows gives 1 for white
        // and 0 for black.
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QTextCharFormat FormatFor(XmlKind kind, const QPalette &palette)
{
    QTextCharFormat format;
    format.setForeground(XmlColour(kind, palette));
    // Brackets share the tag colour, but only tag names are bold.
    if (kind == XmlKind::Comment || kind == XmlKind::Declaration)
        format.setFontItalic(true);
    if (kind == XmlKind::TagName)
        format.setFontWeight(QFont::Bold);
    return format;
}

} // namespace

double ContrastRatio(const QColor &a, const QColor &b)
{
    double la = Luminance(a), lb = Luminance(b);
    // Taking max over min makes the order of the arguments irrelevant. For white and black: (1 +
    // 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor XmlColour(XmlKind kind, const QPalette &palette)
{
    const QColor base = palette.color(QPalette::Base);
    const KindColours colours = ColoursOf(kind);
    // A base lightness below 128 counts as dark and picks the dark set; a white base (255) picks
    // the light set.
    QColor colour(base.lightness() < 128 ? colours.dark : colours.light);
    return ContrastRatio(colour, base) >= 4.5 ? colour : palette.color(QPalette::Text);
}

XmlHighlighter::XmlHighlighter(QTextDocument *document, const QPalette &palette)
    : QSyntaxHighlighter(document), palette_(palette)
{
}

void XmlHighlighter::SetPalette(const QPalette &palette)
{
    palette_ = palette;
    // rehighlight() runs highlightBlock again over every block with the new palette.
    rehighlight();
}

void XmlHighlighter::highlightBlock(const QString &text)
{
    std::vector<XmlSpan> spans;
    // The QString's UTF-16 storage is viewed in place. The state from the previous block is passed
    // in, and the returned state is stored so the next block receives it as its previous state.
    int state = XmlLineSpans(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()),
                                                 static_cast<size_t>(text.size())),
                             previousBlockState(), spans);
    for (const XmlSpan &span : spans)
        setFormat(static_cast<int>(span.start), static_cast<int>(span.length),
                  FormatFor(span.kind, palette_));
    setCurrentBlockState(state);
}
