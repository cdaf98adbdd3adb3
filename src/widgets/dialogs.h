#pragma once

#include <QColor>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QUrl;
class QWidget;

// Themed modal message dialogs. Titles and messages arrive translated; the captions "OK", "Yes", "No" and
// "Cancel" come from the catalogue. While a dialog waits, the interface thread keeps serving timers and
// posted closures.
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
// button given stands at the right edge, each next one left of it, and has the keyboard focus (Space
// presses it). Return and Escape do nothing.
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

// A one-line text prompt (field "dialog_field"); the text when "OK" or Return was pressed, nothing when
// "Cancel" or the title-bar close ended it.
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt);

// Opens url with the desktop's program for it. When the desktop has none (no file manager or browser
// registered), shows the address in a message, selectable so that it can be copied.
void open_external(QWidget* parent, const QUrl& url);

// The platform's folder chooser titled title, starting in start, or in the home folder when start is
// missing or inside a pseudo file system (reading some of their files blocks the chooser for ever). A
// chosen folder in a pseudo file system is refused with a warning. Empty when cancelled or refused.
QString choose_folder(QWidget* parent, const QString& title, const QString& start = {});

} // namespace velloran::dialogs
