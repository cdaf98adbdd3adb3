#pragma once

#include "core/settings/config.h"

#include <QDialog>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace velloran {

class UiPost;

// The alert settings: e-mail over SMTP with TLS and a webhook, with a test that sends what the form
// holds. It never writes the settings: open() hands back the alert keys, or nothing when cancelled.
class AlertsDialog : public QDialog
{
    Q_OBJECT

public:
    AlertsDialog(QWidget* parent, const Settings& settings);
    ~AlertsDialog() override;

    // Shows the dialog modally over parent's window and returns once it has closed.
    static std::optional<Settings> open(QWidget* parent, const Settings& settings);

    // The alert keys as the form holds them.
    Settings values() const;
    const std::optional<Settings>& result() const { return _result; }

    // Sends a test alert with the form's values on a worker; the outcome shows in the status line.
    void _send_test();

private:
    QWidget* _build_body();
    void _set_status(const QString& text, const QColor& colour);

    std::optional<Settings> _result;
    std::shared_ptr<UiPost> _post;
    QCheckBox* _email_on = nullptr;
    QLineEdit* _host = nullptr;
    QSpinBox* _port = nullptr;
    QRadioButton* _tls = nullptr;
    QRadioButton* _starttls = nullptr;
    QLineEdit* _user = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _to = nullptr;
    QCheckBox* _webhook_on = nullptr;
    QLineEdit* _url = nullptr;
    QLabel* _status = nullptr;
};

} // namespace velloran
