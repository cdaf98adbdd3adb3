#pragma once

#include "core/settings/config.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QWidget;

namespace velloran {

class UiPost;

// Creates or edits one mail account record. It never writes the settings: open() hands the finished
// record (all eight fields) back, or nothing when the user cancelled or closed the window.
class AccountDialog : public QDialog
{
    Q_OBJECT

public:
    // record: the account to edit, or null for a new one.
    AccountDialog(QWidget* parent, const Settings* record = nullptr);
    ~AccountDialog() override;

    // Shows the dialog modally over parent's window and returns once it has closed.
    static std::optional<Settings> open(QWidget* parent, const Settings* record = nullptr);

    const std::optional<Settings>& result() const { return _result; }
    const std::string& folder() const { return _folder; }

    void _on_proto_change();
    void _fetch_folders();
    void _populate_folders(const std::vector<std::string>& names);
    void _test_connection();
    void _on_folder_select();
    void _on_save();

private:
    struct Input
    {
        std::string host;
        int port;
        std::string user;
        std::string password;
    };

    QWidget* _build_title(const QString& title);
    QWidget* _build_body();
    QWidget* _build_folder_section(QWidget* parent);
    QWidget* _build_buttons(QWidget* parent);
    // The trimmed host and user with the port number; nothing (and the status says so) when one is empty.
    std::optional<Input> _check_input();
    bool _imap() const;
    void _set_status(const QString& text, const QColor& colour);

    std::optional<Settings> _result;
    bool _backup_enabled = true;
    std::string _folder = "INBOX";
    std::shared_ptr<UiPost> _post;
    QLineEdit* _name = nullptr;
    QRadioButton* _imap_choice = nullptr;
    QRadioButton* _pop3_choice = nullptr;
    QLineEdit* _host = nullptr;
    QLineEdit* _port = nullptr;
    QLineEdit* _user = nullptr;
    QLineEdit* _password = nullptr;
    QWidget* _folder_section = nullptr;
    QPushButton* _fetch = nullptr;
    QListWidget* _folders = nullptr;
    QLabel* _status = nullptr;
};

} // namespace velloran
