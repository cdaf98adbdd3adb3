#pragma once

#include "core/files/backup_engine.h"
#include "core/common/cancel.h"
#include "core/settings/config.h"
#include "widgets/base.h"
#include "widgets/footer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QPushButton;

namespace velloran {

class OptionsPanel;
class ProjectList;
class UiPost;

// The File Backup page: the project list, the options panel and the start button. It owns the start of
// a file backup (checks, confirmation, the worker running the engine, cancel, summary). The scheduler
// and the tray start runs through run_backup as well; only one run is active at a time.
class BackupTab : public Page
{
    Q_OBJECT

public:
    // Called on the interface thread with the result of every finished run.
    using DoneCallback = std::function<void(const backup_engine::BackupResult&)>;

    // settings must outlive the tab.
    BackupTab(QWidget* parent, Settings& settings, DoneCallback on_backup_done = {});

    // The footer operations the start button's runs report through; called once by the main window.
    void set_footer_callbacks(StatusCallback status_callback, ProgressCallback progress_start,
        ProgressCallback progress_stop, SetCancelCallback set_cancel_cb);

    // Checks drive, ticked projects and free space (each failure shows a warning), asks for
    // confirmation unless override_strategy ("full" or "incremental") is given, then runs the engine on a
    // worker. silent suppresses the summary at the end. A request while a run is active starts nothing
    // and says so in the footer. True when a run was started.
    bool run_backup(const FooterCallbacks& footer, const std::optional<std::string>& override_strategy = std::nullopt,
        bool silent = false);

    bool running() const { return _cancel != nullptr; }
    ProjectList* project_list() const { return _projects; }
    OptionsPanel* options_panel() const { return _options; }

private:
    // The footer and the summary choice of the active (or last) run.
    struct Run
    {
        FooterCallbacks footer;
        bool silent = false;
        std::size_t projects = 0;
    };

    void _progress(const std::string& text);
    void _cancel_run();
    void _finish(const backup_engine::BackupResult& result);
    void _fail(const std::string& error);
    void _to_idle();

    Settings& _settings;
    DoneCallback _on_backup_done;
    std::shared_ptr<UiPost> _post;
    FooterCallbacks _footer;
    CancelFlag _cancel;
    bool _starting = false;
    Run _run;
    ProjectList* _projects;
    OptionsPanel* _options;
    QPushButton* _start;
};

} // namespace velloran
