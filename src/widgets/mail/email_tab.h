#pragma once

#include "core/settings/config.h"
#include "core/mail/mail_download.h"
#include "widgets/base.h"
#include "widgets/footer.h"

#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QSplitter;
class QVBoxLayout;

namespace velloran {

class MailPanes;
class UiPost;

// The Email Backup page: toolbar, account list and the panes of the selected account's stored mail.
// It owns the mail account records under "email_accounts" (add, edit, remove, tick) and the download
// runs the toolbar, the scheduler and the tray start.
class EmailTab : public Page, public ScheduledBackup
{
    Q_OBJECT

public:
    // settings must outlive the tab.
    EmailTab(QWidget* parent, Settings& settings);
    ~EmailTab() override;

    // The footer operations interactive runs use, each may be empty: start_progress, stop_progress,
    // set_cancel_callback and set_status. A run started by hand also shows its status in the footer.
    void set_footer_callbacks(ProgressCallback progress_start, ProgressCallback progress_stop,
        SetCancelCallback set_cancel_cb, StatusCallback status_callback = {});

    // Called on the interface thread when a run has ended with its totals (the offsite copies).
    void set_after_run(std::function<void()> after_run) { _after_run = std::move(after_run); }

    // Silent backup of the ticked accounts; returns at once.
    void run_backup_scheduled() override;

    // The selected record, or null.
    const Settings* selected_account() const;
    std::optional<std::size_t> selected_index() const { return _selected; }
    bool interactive_run_active() const { return _interactive.has_value(); }

    void _start_backup();
    void _send_receive();
    void _cancel();
    void _select_account(std::size_t index);
    void _open_add_dialog();
    // index: the double-clicked record; otherwise the selected one.
    void _open_edit_dialog(std::optional<std::size_t> index = std::nullopt);
    void _delete_selected();
    void _select_all();
    void _deselect_all();
    void _refresh_account_list();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row
    {
        std::size_t index;
        QFrame* frame;
    };

    QWidget* _build_toolbar();
    QWidget* _build_account_pane(QWidget* parent);
    void _add_account_row(std::size_t index, const Settings& record);
    void _paint_row(const Row& row, const QColor& bg);
    const Row* _row_of(QObject* watched) const;
    void _click_later(std::size_t index);
    void _delete_account(std::size_t index);
    void _set_all(bool enabled);
    Settings& _accounts();
    void _save();

    void _start_interactive(mail_download::RunKind kind);
    mail_download::Callbacks _callbacks(mail_download::RunKind kind, std::uint64_t run_id);
    void _set_status(const QString& text, const QColor& colour);
    // The status of run run_id; the interactive run's also goes to the footer.
    void _run_status(std::uint64_t run_id, const QString& text, const QColor& colour);
    void _set_running(bool running);
    void _finish(mail_download::RunKind kind, std::uint64_t run_id, const mail_download::Counts& sums);

    Settings& _settings;
    std::shared_ptr<UiPost> _post;
    std::optional<std::size_t> _selected;
    std::vector<Row> _rows;
    QTimer _click_timer;
    std::size_t _click_index = 0;

    ProgressCallback _progress_start;
    ProgressCallback _progress_stop;
    std::function<void()> _after_run;
    SetCancelCallback _set_cancel;
    StatusCallback _footer_status;
    std::optional<mail_download::Run> _interactive;
    std::uint64_t _interactive_id = 0;
    std::uint64_t _next_run_id = 1;

    QPushButton* _backup_btn = nullptr;
    QPushButton* _send_receive_btn = nullptr;
    QLabel* _status = nullptr;
    QSplitter* _split = nullptr;
    QVBoxLayout* _rows_layout = nullptr;
    ScrollableFrame* _list = nullptr;
    MailPanes* _mail = nullptr;
};

} // namespace velloran
