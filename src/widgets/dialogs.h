#pragma once

#include <QColor>
#include <QString>

#include <functional>
#include <vector>

class QDialog;
class QWidget;

// Themed modal message dialogs. Titles and messages arrive translated; the captions "OK", "Yes" and "No"
// are fixed. While a dialog waits, the interface thread keeps serving timers and posted closures.
namespace velloran::dialogs {

enum class Kind {
    info,
    warning,
    error,
    confirm,
};

struct Button
{
    QString caption;
    QColor bg;
    // Runs on the interface thread when pressed; closing the dialog is part of the action.
    std::function<void(QDialog*)> action;
};

// Builds and shows an application-modal dialog owned by parent's window, without waiting. The first
// button given stands at the right edge, each next one left of it. Return and Escape do nothing.
QDialog* _make_dialog(
    QWidget* parent, const QString& title, const QString& message, Kind kind, const std::vector<Button>& buttons);

// Fixed width w, the height the content asks for, centred over the window of parent (never clamped).
void _center(QDialog* dialog, int w, QWidget* parent);

// Runs a nested event loop until the dialog is destroyed.
void wait_closed(QDialog* dialog);

// Runs a form dialog modally at its natural size (known once its style sheets are applied), centred
// over the window it belongs to.
void exec_centred(QDialog& dialog);

void show_info(QWidget* parent, const QString& title, const QString& message);
void show_warning(QWidget* parent, const QString& title, const QString& message);
void show_error(QWidget* parent, const QString& title, const QString& message);

// True only when "Yes" was pressed; "No" or the title-bar close answer false.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& message);

} // namespace velloran::dialogs
