/*
 * Holds the shared look of the interface: fonts, palette and style, label, button and frame
 * factories, floating tips, scrollbars and tab styling. It also provides the bidirectional text
 * helpers that keep filled-in values in their own direction under a right-to-left language.
 * Factories create widgets with the given parent and colour them through set_colors. Two
 * QProxyStyle subclasses over Fusion redraw radio rings and scrollbars. ScrollableFrame keeps an
 * inner frame sized to the viewport width and to the height its layout needs, refitting it on
 * resize and on each layout request.
 */
#include "widgets/base.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QToolTip>

#include <algorithm>

namespace velloran {

namespace {

// The preferred family comes first and the system font's family second. Where the preferred font
// is missing, text still uses the platform's general or fixed-width font at the requested size.
QFont make_font(const QString& preferred, QFontDatabase::SystemFont fallback, int point_size, bool bold)
{
    QFont font = QFontDatabase::systemFont(fallback);
    font.setFamilies({ preferred, font.family() });
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

// QColor::name gives "#rrggbb", the form the style sheets below expect.
QString css(const QColor& colour)
{
    return colour.name();
}

} // namespace

QFont Fonts::sans(int point_size, bool bold)
{
    return make_font(QStringLiteral("Segoe UI"), QFontDatabase::GeneralFont, point_size, bold);
}

QFont Fonts::mono(int point_size, bool bold)
{
    return make_font(QStringLiteral("Consolas"), QFontDatabase::FixedFont, point_size, bold);
}

QFont Fonts::NORMAL()
{
    return sans(10);
}
QFont Fonts::BOLD()
{
    return sans(10, true);
}
QFont Fonts::H1()
{
    return sans(15, true);
}
QFont Fonts::H2()
{
    return sans(10, true);
}
QFont Fonts::SMALL()
{
    return sans(9);
}
QFont Fonts::SMALL_B()
{
    return sans(9, true);
}
QFont Fonts::MONO()
{
    return mono(9);
}
QFont Fonts::MONO_B()
{
    return mono(9, true);
}

} // namespace velloran

namespace velloran::base {

namespace {

// The Unicode FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE marks, which bracket text isolated
// from its surroundings.
constexpr char32_t FSI = 0x2068, PDI = 0x2069;

bool right_to_left()
{
    return i18n::right_to_left(i18n::get_lang());
}

// A first-strong isolate: the text keeps the direction of its first letter (left to right when it has none).
QString isolated(const QString& text)
{
    return QString::fromUcs4(&FSI, 1) + text + QString::fromUcs4(&PDI, 1);
}

} // namespace

QString tr_key(std::string_view key, const std::vector<i18n::Arg>& values)
{
    // Under a left-to-right language, or with nothing to fill in, the plain translation is used
    // without isolate marks.
    if (!right_to_left() || values.empty())
        return QString::fromStdString(i18n::t(key, values));
    // Each filled-in text keeps its own direction, so a path stays "/tmp/x" inside an Arabic sentence.
    std::vector<i18n::Arg> isolated_values = values;
    // Only string values are wrapped; other argument kinds pass through unchanged.
    for (i18n::Arg& arg : isolated_values)
        if (auto* text = std::get_if<std::string>(&arg.value))
            *text = isolated(QString::fromStdString(*text)).toStdString();
    return QString::fromStdString(i18n::t(key, isolated_values));
}

QString isolate(const QString& text)
{
    // Empty text is returned as is, so it gains no invisible marks.
    return right_to_left() && !text.isEmpty() ? isolated(text) : text;
}

void apply_language_direction(QApplication& app)
{
    app.setLayoutDirection(right_to_left() ? Qt::RightToLeft : Qt::LeftToRight);
}

namespace {

// Fusion draws the ring of a radio button a shade darker than the window, which is next to invisible
// on the dark background; the ring is drawn again in TEXT_DIM.
class ThemeStyle : public QProxyStyle
{
public:
    ThemeStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    { }

    void drawPrimitive(
        PrimitiveElement element, const QStyleOption* option, QPainter* painter, const QWidget* widget) const override
    {
        // The base style draws the whole button first; this override only adds the ring on top.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorRadioButton)
            return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Disabled radio buttons get a ring lightened from CARD instead of TEXT_DIM, so they look
        // inactive.
        painter->setPen(QPen(option->state & State_Enabled ? Colors::TEXT_DIM : Colors::CARD.lighter(150), 1.2));
        painter->setBrush(Qt::NoBrush);
        // Inset by one pixel so the 1.2 px pen stays inside the option rectangle.
        painter->drawEllipse(QRectF(option->rect).adjusted(1, 1, -1, -1));
        painter->restore();
    }
};

} // namespace

void apply_theme(QApplication& app)
{
    // The application takes ownership of the style object.
    app.setStyle(new ThemeStyle);
    QPalette pal;
    pal.setColor(QPalette::Window, Colors::BG);
    pal.setColor(QPalette::WindowText, Colors::TEXT);
    pal.setColor(QPalette::Base, Colors::CARD);
    pal.setColor(QPalette::AlternateBase, Colors::PANEL);
    pal.setColor(QPalette::Text, Colors::TEXT);
    pal.setColor(QPalette::PlaceholderText, Colors::TEXT_DIM);
    pal.setColor(QPalette::Button, Colors::CARD);
    pal.setColor(QPalette::ButtonText, Colors::TEXT);
    pal.setColor(QPalette::BrightText, Colors::WHITE);
    pal.setColor(QPalette::Highlight, Colors::ACCENT2);
    pal.setColor(QPalette::HighlightedText, Colors::WHITE);
    pal.setColor(QPalette::Link, Colors::ACCENT2);
    pal.setColor(QPalette::ToolTipBase, Colors::TOOLTIP_BG);
    pal.setColor(QPalette::ToolTipText, Colors::ACCENT2);
    // The disabled group is set separately so greyed-out text uses TEXT_DIM.
    pal.setColor(QPalette::Disabled, QPalette::WindowText, Colors::TEXT_DIM);
    pal.setColor(QPalette::Disabled, QPalette::Text, Colors::TEXT_DIM);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, Colors::TEXT_DIM);
    app.setPalette(pal);
    app.setFont(Fonts::NORMAL());
}

void set_colors(QWidget* widget, const QColor& fg, const QColor& bg)
{
    QPalette pal = widget->palette();
    pal.setColor(QPalette::WindowText, fg);
    // An invalid colour, such as a default QColor, leaves auto-fill off, so the parent's
    // background shows through.
    if (bg.isValid()) {
        pal.setColor(QPalette::Window, bg);
        widget->setAutoFillBackground(true);
    }
    widget->setPalette(pal);
}

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const QColor& fg, const QColor& bg)
{
    auto* lbl = new QLabel(text, parent);
    lbl->setFont(font);
    set_colors(lbl, fg, bg);
    return lbl;
}

namespace {

// Keeps the height its text needs at its width as its minimum, so layouts cannot squeeze it.
class WrapLabel : public QLabel
{
public:
    using QLabel::QLabel;

    // Layouts ask with the width they have, which may be more than the label takes.
    int heightForWidth(int w) const override { return QLabel::heightForWidth(std::min(w, maximumWidth())); }

    // Before the first resize the width is 0, and only the base hint is used.
    QSize minimumSizeHint() const override
    {
        QSize size = QLabel::minimumSizeHint();
        if (width() > 0)
            size.setHeight(std::max(size.height(), heightForWidth(width())));
        return size;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Without this, a layout keeps the minimum height computed for the old width, and a
        // narrower label clips its wrapped lines.
        if (event->oldSize().width() != width())
            updateGeometry();
    }
};

class ElidedLabel : public QLabel
{
public:
    ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode, bool tooltip)
        : QLabel(text, parent)
        , _mode(mode)
        , _tooltip(tooltip)
    {
        // Marks the label as eliding for any code that checks the property.
        setProperty(ELIDES_PROPERTY, true);
        // An Ignored horizontal policy, together with a zero minimum width, lets layouts shrink
        // the label below its text width; paintEvent then cuts the text.
        setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
    }

    QSize minimumSizeHint() const override { return { 0, QLabel::minimumSizeHint().height() }; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The text's own direction decides where "…" goes; the widget's direction where the text stands.
        painter.setLayoutDirection(text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        const QRect box = contentsRect();
        // Painted by hand, so the disabled colour has to be picked here.
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        // visualAlignment mirrors a leading or trailing alignment under a right-to-left widget.
        painter.drawText(box, QStyle::visualAlignment(layoutDirection(), alignment()),
            fontMetrics().elidedText(text(), _mode, box.width()));
    }

    bool event(QEvent* event) override
    {
        // Only when tooltips are wanted and no explicit tooltip is set; otherwise the base class
        // shows the set tooltip as usual.
        if (event->type() == QEvent::ToolTip && _tooltip && toolTip().isEmpty()) {
            // The full text is shown only when it is wider than the box, which means paintEvent
            // elided it.
            const bool cut = fontMetrics().horizontalAdvance(text()) > contentsRect().width();
            if (cut)
                QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
            else
                QToolTip::hideText();
            // The event is consumed in both cases, so the base class does not show an empty tip.
            return true;
        }
        return QLabel::event(event);
    }

private:
    Qt::TextElideMode _mode;
    bool _tooltip;
};

} // namespace

QLabel* wrap_label(QWidget* parent, const QString& text, const QFont& font, const QColor& fg, const QColor& bg)
{
    auto* lbl = new WrapLabel(text, parent);
    lbl->setWordWrap(true);
    lbl->setFont(font);
    set_colors(lbl, fg, bg);
    return lbl;
}

QLabel* elided_label(QWidget* parent, const QString& text, const QFont& font, const QColor& fg, const QColor& bg,
    Qt::TextElideMode mode, bool tooltip)
{
    auto* lbl = new ElidedLabel(text, parent, mode, tooltip);
    lbl->setFont(font);
    set_colors(lbl, fg, bg);
    return lbl;
}

// The tip has no parent, so it is a top-level tool window. It is deleted when owner is destroyed,
// and otherwise lives until deleted by hand.
QLabel* tip_window(QWidget* owner, const QFont& font, const QColor& fg, const QColor& bg, const QMargins& margins)
{
    QLabel* tip = label(nullptr, {}, font, fg, bg);
    tip->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    tip->setContentsMargins(margins);
    tip->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QObject::connect(owner, &QObject::destroyed, tip, &QObject::deleteLater);
    return tip;
}

void show_tip(QLabel* tip, const QString& text, const QPoint& global_pos)
{
    // The screen under the point, then the primary screen, then a fixed 1024x768 area when there
    // is no screen at all.
    const QScreen* screen = QGuiApplication::screenAt(global_pos);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Half the available width, never below 200 px. A 1920 px wide area allows 960 px.
    const int max_width = std::max(area.width() / 2, 200);
    // Resets what an earlier long text set, so sizeHint measures this text on one line.
    tip->setWordWrap(false);
    tip->setMinimumWidth(0);
    tip->setMaximumWidth(QWIDGETSIZE_MAX);
    tip->setText(text);
    if (tip->sizeHint().width() > max_width) {
        // Break opportunities after path separators, which have no spaces to wrap at.
        QString shown = text;
        shown.replace(QLatin1Char('/'), QStringLiteral("/\u200b"))
            .replace(QLatin1Char('\\'), QStringLiteral("\\\u200b"));
        tip->setText(shown);
        tip->setWordWrap(true);
        tip->setFixedWidth(max_width);
    }
    tip->adjustSize();
    // Placed 10 px right of and 6 px below the point. QRect::right is the last pixel, hence the +1
    // in the overflow tests.
    QPoint at = global_pos + QPoint(10, 6);
    if (at.x() + tip->width() > area.right() + 1)
        at.setX(std::max(area.left(), area.right() + 1 - tip->width()));
    // When the tip would pass the bottom edge, it is placed above the point instead, never above
    // the area's top.
    if (at.y() + tip->height() > area.bottom() + 1)
        at.setY(std::max(area.top(), global_pos.y() - 6 - tip->height()));
    tip->move(at);
    tip->show();
}

void restyle_button(QPushButton* button, const ButtonStyle& style)
{
    // Markers are filled in order: bg and fg take %1 and %2, pady %3, padx %4, then the hover
    // colours %5 and %6 and the disabled text colour %7. Disabled buttons keep their background.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none; "
                                         "padding: %3px %4px; }"
                                         "QPushButton:hover, QPushButton:pressed { background-color: %5; color: %6; }"
                                         "QPushButton:disabled { background-color: %1; color: %7; }")
                              .arg(css(style.bg), css(style.fg))
                              .arg(style.pady)
                              .arg(style.padx)
                              .arg(css(style.active_bg), css(style.active_fg), css(Colors::TEXT_DIM)));
}

ButtonStyle accent_button_style(int padx, int pady)
{
    return { Colors::ACCENT, Colors::WHITE, padx, pady, Colors::ACCENT_PRESSED, Colors::WHITE };
}

QPushButton* button(QWidget* parent, const QString& text, std::function<void()> action, const ButtonStyle& style)
{
    auto* btn = new QPushButton(text, parent);
    btn->setFont(Fonts::NORMAL());
    btn->setFlat(true);
    // Without auto-default, Enter in a dialog does not click the button.
    btn->setAutoDefault(false);
    btn->setCursor(Qt::PointingHandCursor);
    restyle_button(btn, style);
    // The button is the connection's context, so the connection ends when the button is destroyed.
    if (action)
        QObject::connect(btn, &QPushButton::clicked, btn, [action = std::move(action)] { action(); });
    return btn;
}

namespace {

QFrame* coloured_frame(QWidget* parent, const QColor& bg)
{
    auto* frame = new QFrame(parent);
    set_colors(frame, Colors::TEXT, bg);
    return frame;
}

} // namespace

QFrame* separator(QWidget* parent, const QColor& colour)
{
    QFrame* rule = coloured_frame(parent, colour);
    // A one-pixel line whose colour is the frame's filled background.
    rule->setFixedHeight(1);
    return rule;
}

QLabel* section_title(QWidget* parent, const QString& text)
{
    return label(parent, text, Fonts::H2(), Colors::ACCENT2, Colors::BG);
}

QFrame* card_frame(QWidget* parent)
{
    return coloured_frame(parent, Colors::CARD);
}
QFrame* panel_frame(QWidget* parent)
{
    return coloured_frame(parent, Colors::PANEL);
}
QFrame* bg_frame(QWidget* parent)
{
    return coloured_frame(parent, Colors::BG);
}

namespace {

// Flat scrollbars: PANEL trough, a thumb lighter than CARD, TEXT_DIM arrows, no borders. Style sheets cannot colour the
// arrows without image files, so the bar is drawn here and everything else is left to the base style.
class ScrollbarStyle : public QProxyStyle
{
public:
    ScrollbarStyle()
        : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
    { }

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        // 14 px thickness for both orientations; every other metric comes from Fusion.
        return metric == PM_ScrollBarExtent ? 14 : QProxyStyle::pixelMetric(metric, option, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
        const QWidget* widget) const override
    {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        // Other controls, or an option that is not a slider option, go to the base style.
        if (control != CC_ScrollBar || !bar) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillRect(bar->rect, Colors::PANEL);
        // Lighter than the CARD fields that often stand beside a scrollbar.
        if (bar->maximum > bar->minimum)
            painter->fillRect(subControlRect(control, bar, SC_ScrollBarSlider, widget), Colors::CARD.lighter(170));
        const bool vertical = bar->orientation == Qt::Vertical;
        arrow(
            painter, subControlRect(control, bar, SC_ScrollBarSubLine, widget), vertical ? Qt::UpArrow : Qt::LeftArrow);
        arrow(painter, subControlRect(control, bar, SC_ScrollBarAddLine, widget),
            vertical ? Qt::DownArrow : Qt::RightArrow);
        painter->restore();
    }

private:
    static void arrow(QPainter* painter, const QRect& box, Qt::ArrowType direction)
    {
        const QPointF c = QRectF(box).center();
        // For an up arrow, the base lies 2.5 px below the centre and spans 8 px, and the apex lies
        // 2.5 px above it.
        const qreal a = 4, b = 2.5; // half width and half depth of the triangle
        QPolygonF tip;
        switch (direction) {
        case Qt::UpArrow:
            tip << QPointF(c.x() - a, c.y() + b) << QPointF(c.x() + a, c.y() + b) << QPointF(c.x(), c.y() - b);
            break;
        case Qt::DownArrow:
            tip << QPointF(c.x() - a, c.y() - b) << QPointF(c.x() + a, c.y() - b) << QPointF(c.x(), c.y() + b);
            break;
        case Qt::LeftArrow:
            tip << QPointF(c.x() + b, c.y() - a) << QPointF(c.x() + b, c.y() + a) << QPointF(c.x() - b, c.y());
            break;
        default:
            tip << QPointF(c.x() - b, c.y() - a) << QPointF(c.x() - b, c.y() + a) << QPointF(c.x() + b, c.y());
            break;
        }
        painter->setPen(Qt::NoPen);
        painter->setBrush(Colors::TEXT_DIM);
        painter->drawPolygon(tip);
    }
};

} // namespace

void clear_rows(QLayout* rows)
{
    // Removes every item except the last, which stays in place.
    while (rows->count() > 1) {
        QLayoutItem* item = rows->takeAt(0);
        if (QWidget* w = item->widget()) {
            // Hidden at once because deleteLater only deletes on a later pass of the event loop.
            w->hide();
            w->deleteLater();
        }
        // Deletes the layout item itself; the widget it held is deleted through deleteLater above.
        delete item;
    }
}

QScrollBar* make_scrollbar(QWidget* parent, Qt::Orientation orientation)
{
    // One style for both orientations, made by the first call and kept for the life of the application.
    static QPointer<ScrollbarStyle> style;
    if (!style) {
        style = new ScrollbarStyle;
        // Parented to the application so it is deleted with it. The QPointer then reads null, and
        // a later call makes a new style. setStyle does not take ownership.
        style->setParent(QCoreApplication::instance());
    }
    auto* bar = new QScrollBar(orientation, parent);
    bar->setStyle(style);
    return bar;
}

void apply_notebook_style(QTabWidget* notebook)
{
    notebook->setDocumentMode(true);
    // The markers stand for BG, CARD, TEXT_DIM, PANEL and ACCENT2 in that order. Unselected tabs
    // are dim on CARD, and the selected tab is ACCENT2 on PANEL.
    notebook->setStyleSheet(
        QStringLiteral("QTabWidget::pane { border: none; background: %1; }"
                       "QTabWidget::tab-bar { left: 0; }"
                       "QTabBar { background: %1; }"
                       "QTabBar::tab { background: %2; color: %3; border: none;"
                       " padding: 4px 12px; margin-right: 2px; }"
                       "QTabBar::tab:selected { background: %4; color: %5; }")
            .arg(css(Colors::BG), css(Colors::CARD), css(Colors::TEXT_DIM), css(Colors::PANEL), css(Colors::ACCENT2)));
    notebook->tabBar()->setFont(Fonts::BOLD());
    // Removes the base line the tab bar would draw under the tabs.
    notebook->tabBar()->setDrawBase(false);
}

QRect centered_in(const QRect& outer, int w, int h)
{
    // Halves rounding toward minus infinity: 49 gives 24 and -3 gives -2, so a box wider than
    // outer is shifted left by the larger half.
    const auto floor_half = [](int n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); };
    return { outer.left() + floor_half(outer.width() - w), outer.top() + floor_half(outer.height() - h), w, h };
}

} // namespace velloran::base

namespace velloran {

Page::Page(QWidget* parent)
    : QFrame(parent)
{
    base::set_colors(this, Colors::TEXT, Colors::BG);
}

ScrollableFrame::ScrollableFrame(QWidget* parent, const QColor& bg)
    : QScrollArea(parent)
    , _inner(new QFrame)
{
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Only a vertical bar is styled; the horizontal bar is always off because the content is kept
    // at the viewport's width.
    setVerticalScrollBar(base::make_scrollbar(this));
    base::set_colors(this, Colors::TEXT, bg);
    base::set_colors(viewport(), Colors::TEXT, bg);
    base::set_colors(_inner, Colors::TEXT, bg);
    // Sized by hand: the content keeps its own height (a resizable widget would be stretched to the view).
    setWidgetResizable(false);
    setWidget(_inner);
    _inner->installEventFilter(this);
}

bool ScrollableFrame::eventFilter(QObject* watched, QEvent* event)
{
    // A layout request on the inner frame means its content changed, so its height is recomputed
    // at once.
    if (watched == _inner && event->type() == QEvent::LayoutRequest)
        _fit_inner();
    return QScrollArea::eventFilter(watched, event);
}

void ScrollableFrame::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // A new viewport width can change the height that wrapped content needs.
    _fit_inner();
}

void ScrollableFrame::_fit_inner()
{
    const int width = viewport()->width();
    int height = _inner->sizeHint().height();
    // For a layout with wrapping labels, the height is asked at the viewport width; sizeHint alone
    // would give the height at its preferred width.
    if (QLayout* layout = _inner->layout(); layout && layout->hasHeightForWidth())
        height = layout->totalHeightForWidth(width);
    _inner->resize(width, std::max(height, 0));
}

} // namespace velloran
