#pragma once

#include "core/settings/config.h"
#include "core/databases/db_backup.h"
#include "widgets/base.h"
#include "widgets/footer.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace velloran {

class UiPost;

// The text keys of one database page.
struct DatabaseTexts
{
    const char* title;
    const char* btn_add;
    const char* btn_all;
    const char* btn_none;
    const char* empty;
    const char* add_title;
    const char* add_prompt;
    const char* remove_title;
    const char* remove_text;
    const char* connection;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* target_subfolder;
    const char* tool_missing;
    const char* tool_found;
    const char* ready;
    const char* test_conn;
    const char* testing_conn;
    const char* conn_ok;
    const char* conn_port_ok;
    const char* conn_fail;
    const char* missing_fields_title;
    const char* missing_fields_text;
    const char* no_selection_title;
    const char* no_selection_text;
    const char* no_tool_title;
    const char* no_tool_text;
    const char* no_target_title;
    const char* no_target_text;
    const char* status_backing_up;
    const char* status_dumping;
    const char* target_create_err;
    const char* status_done;
    const char* done_title;
    const char* done_text;
    const char* backup_btn;
    const char* already_running;
    const char* status_stopped;
    const char* stopped_title;
    const char* stopped_text;
};

// What sets one kind of database page apart from the other.
struct DatabaseKind
{
    using RunFn = void (*)(const std::filesystem::path& tool, const db_backup::SettingsSource& settings,
        const std::vector<std::string>& databases, const CancelFlag& cancel, const db_backup::RunEvents& events);

    const char* prefix; // of the settings keys ("{prefix}_host", ...) and the object names
    const char* label; // in log lines: "{label} backup cancel requested by user."
    const char* tool_name; // in the scheduled skip line
    int default_port;
    const char* default_subdir;
    RunFn run;
    DatabaseTexts texts;
};

// A database backup page: the list of database names with their ticks, the connection form saved on
// every keystroke, the connection test and the runs of the backup procedure, one at a time. The
// derived page adds what its kind of server needs to the form and supplies the connection test.
class DatabaseTab : public Page, public ScheduledBackup
{
    Q_OBJECT

public:
    ~DatabaseTab() override;

    // The footer's start_progress, stop_progress, set_cancel_callback and set_status; the last two may be
    // empty. A run started by hand also shows its status in the footer, beside the progress it started.
    void set_footer_callbacks(ProgressCallback progress_start, ProgressCallback progress_stop,
        SetCancelCallback set_cancel_cb, StatusCallback status_callback = {});

    // Called on the interface thread when a run has ended with its totals (the offsite copies).
    void set_after_run(std::function<void()> after_run) { _after_run = std::move(after_run); }

    // A silent start: a failed check writes a WARN line and nothing else.
    void run_backup_scheduled() override;

    // Asks for a name and adds it (see add_database).
    void _add_db();
    // Adds the trimmed answer unless it is blank or listed already (case-sensitive); true when added.
    bool add_database(const QString& answer);
    // Asks, then removes name from the list and the saved selection. Backup files stay.
    void _remove_db(const std::string& name);
    void _select_all();
    void _deselect_all();
    void _test_connection();
    // The four checks (selection, host and user, tool, target folder), each with its dialog, then a run.
    void _start_backup();

    // A run (manual or scheduled) is in progress.
    bool running() const { return _active; }
    // The ticked names as shown, in list order.
    std::vector<std::string> checked() const;

protected:
    // tool: what the kind's look-up found when the page was made.
    DatabaseTab(
        QWidget* parent, Settings& settings, const DatabaseKind& kind, std::optional<db_backup::FoundTool> tool);

    // Builds the page; the derived constructor calls it once, when the hooks below can run.
    void _build();

    // Adds widgets between the port and the user fields.
    virtual void _add_login_options(QWidget* parent, QVBoxLayout* form);
    // Whether the test and the manual start need a user name.
    virtual bool _needs_user() const;
    // Puts the derived page's own form values into the settings, before they are saved.
    virtual void _store_login_options(Settings& settings);
    // The connection test for these form values, to be run on a worker.
    virtual std::function<db_backup::TestResult()> _connection_test(
        const std::string& host, int port, const std::string& user, const std::string& pw)
        = 0;

    // Reads the form into the settings and saves them.
    void _save_cfg();
    void _set_status(const QString& text, const QColor& colour);

    Settings& _settings;
    const DatabaseKind& _kind;
    const std::optional<db_backup::FoundTool> _tool;
    QWidget* _user_group = nullptr;
    QWidget* _password_group = nullptr;

private:
    struct Row
    {
        std::string name;
        QCheckBox* tick;
    };

    std::string _key(const char* suffix) const;
    QWidget* _build_list_column();
    QWidget* _build_form_column();
    QWidget* _field_group(
        QWidget* parent, const char* label_key, const char* name, const QString& value, QLineEdit*& field);
    void _rebuild_list();
    void _set_all(bool on);
    void _save_selection();
    void _save();
    void _show_test_result(const db_backup::TestResult& result);
    bool _refuse_if_busy();
    void _start_run(const std::vector<std::string>& selection, bool manual);
    void _show_dumping(const std::string& db);
    void _folder_error(const std::string& error);
    void _cancel();
    void _finish(int ok, int errors);
    void _to_idle();

    std::shared_ptr<UiPost> _post;
    ProgressCallback _progress_start;
    ProgressCallback _progress_stop;
    std::function<void()> _after_run;
    SetCancelCallback _set_cancel_cb;
    StatusCallback _footer_status;
    CancelFlag _cancel_flag; // the manual run's; a scheduled run has none
    std::size_t _run_size = 0; // databases of the active run
    bool _active = false;
    bool _manual = false;
    bool _starting = false; // the start checks are showing a dialog
    std::vector<Row> _rows;
    QVBoxLayout* _rows_layout = nullptr;
    QLineEdit* _host = nullptr;
    QLineEdit* _port = nullptr;
    QLineEdit* _user = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _subdir = nullptr;
    QLabel* _tool_status = nullptr;
    QLabel* _status = nullptr;
};

} // namespace velloran
