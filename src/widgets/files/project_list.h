#pragma once

#include "core/settings/config.h"

#include <QColor>
#include <QFrame>
#include <QString>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QMimeData;
class QVBoxLayout;

namespace velloran {

class ScrollableFrame;
class UiPost;

// The project folders of the file backup: add, remove, tick, and per folder whether it changed since
// its last backup. The list and the ticks live in the settings record (projects, projects_selected).
class ProjectList : public QFrame
{
    Q_OBJECT

public:
    using ChangeCallback = std::function<void(Settings&)>;

    // One row's status: the text key, its {days} value where it takes one, and the colour.
    struct Status
    {
        const char* key;
        std::optional<std::int64_t> days;
        QColor colour;
    };

    // settings must outlive the panel; on_change runs after every change of projects or projects_selected.
    ProjectList(QWidget* parent, Settings& settings, ChangeCallback on_change = {});

    // Rebuilds the rows from the settings and starts a new status computation.
    void rebuild();
    // Ticked paths in display order.
    std::vector<std::string> get_selected() const;
    void select_all();
    void deselect_all();

    // Appends the folder unless it is listed already; true when it was added (rebuilt, change reported).
    bool add_project(const QString& folder);
    // Asks with the themed question, then removes path from projects and projects_selected.
    void remove_project(const std::string& path);
    // Adds every dropped local folder not yet listed; files and listed folders are ignored silently.
    int add_dropped(const QMimeData* mime);

    // last: the project's newest successful backup; newest: the newest file time in its folder.
    static Status _status_for(std::optional<std::time_t> last, std::optional<std::time_t> newest, std::time_t now);
    // The form a folder path is stored in: native separators, no trailing separator.
    static std::string _stored_path(const QString& folder);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row
    {
        std::uint64_t id;
        std::string path;
        QCheckBox* tick;
        QLabel* status;
    };

    void _choose_folder();
    void _build_row(const std::string& path, bool ticked);
    void _build_empty_block();
    void _store_selection();
    // Ticks newly listed paths: a new project is part of the next backup.
    void _tick_added(const std::vector<std::string>& paths);
    void _changed();
    void _start_status_worker();
    void _apply_status(std::uint64_t row_id, const QString& text, const QColor& colour);
    void _set_drop_highlight(bool on);
    void _show_path_tip(const QString& path, const QPoint& global_pos);
    void _hide_path_tip();
    std::vector<std::string> _projects() const;

    Settings& _settings;
    ChangeCallback _on_change;
    std::shared_ptr<UiPost> _post;
    QFrame* _drop_frame;
    ScrollableFrame* _scroll;
    QVBoxLayout* _rows_layout;
    std::vector<Row> _rows;
    std::uint64_t _next_row_id = 1;
    QLabel* _path_tip = nullptr;
};

} // namespace velloran
