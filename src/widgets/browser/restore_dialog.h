#pragma once

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velloran {

// The folder that holds the target folder, where restores go by default; a trailing separator does not
// count as a level.
std::filesystem::path containing_folder(std::filesystem::path target);
// A destination field (parent folder or folder name) as the restore windows show it.
QLineEdit* destination_field(QWidget* parent, const QString& text, const QString& name);
// The destination a parent folder and a folder name give, trimmed; empty when either is empty.
QString join_destination(const QString& parent_dir, const QString& folder_name);
// The restore windows' bottom bar: the green restore button, then the one that leaves the window.
QWidget* restore_button_bar(QWidget* parent, const QString& restore_text, const QString& restore_name,
    std::function<void()> on_restore, const QString& leave_text, const QString& leave_name,
    std::function<void()> on_leave);

// What the user confirmed: where to restore, and the chain of items to apply there, oldest first.
struct RestoreChoice
{
    std::filesystem::path dest;
    std::vector<std::filesystem::path> chain;
};

// Shows the chain of one restore and asks for its destination as a parent folder plus a folder name.
// It restores nothing and checks nothing on disk; pressing its restore button is the confirmation.
// Built anew for every restore; exec() shows it modally, then result() holds the choice or nothing.
class RestoreDialog : public QDialog
{
    Q_OBJECT

public:
    RestoreDialog(QWidget* parent, const QString& archive_name, std::vector<std::filesystem::path> chain,
        const std::filesystem::path& target_dir);

    // Set only when the restore button was pressed with both fields filled.
    const std::optional<RestoreChoice>& result() const { return _result; }

    void _update_preview();
    void _browse_parent();
    void _on_restore();

private:
    QWidget* _build_header(const QString& title);
    QWidget* _build_body(const QString& archive_name, const QString& parent_dir, const QString& folder_name);
    QWidget* _build_chain(const QString& archive_name);
    QWidget* _build_field_row(const QString& caption, QLineEdit* field, QPushButton* extra);
    QWidget* _build_buttons();
    // The destination the two trimmed fields name; empty when either is empty.
    QString _destination() const;

    std::vector<std::filesystem::path> _chain;
    std::optional<RestoreChoice> _result;
    QLineEdit* _parent_field = nullptr;
    QLineEdit* _name_field = nullptr;
    QLabel* _preview = nullptr;
};

} // namespace velloran
