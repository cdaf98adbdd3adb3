#pragma once

#include "core/common/cancel.h"
#include "core/files/file_list.h"

#include <QColor>
#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace velloran {

class BrowseTreeModel;
class UiPost;
class VersionsModel;
struct BrowseNode;

// The browse window of one backup item: the project's tree as of that run (the chain applied), a search
// for every version of a file across the project's items, and a restore of the selected files, folders or
// version into a folder of the user's choice. It reads nothing on the interface thread: the tree and each
// search are read by workers; parts of the chain that only the remote has are fetched first. The restore itself is
// handed to the page that owns the footer.
class BrowseDialog : public QDialog
{
    Q_OBJECT

public:
    // Runs a listing away from the interface thread; empty: on a detached thread of its own.
    using WorkerStart = std::function<void(std::function<void()>)>;
    // Starts restoring `parts` of the chain into dest (or says why it cannot start now).
    using RestoreStart = std::function<void(const std::vector<std::filesystem::path>& chain,
        const std::filesystem::path& dest, const std::vector<std::string>& parts)>;

    // Milliseconds the search box waits after the last keystroke.
    static constexpr int SEARCH_DELAY_MS = 250;

    // chain: the opened item's chain, oldest first, the opened item last. project_folders: the configured
    // project folders; a restore into the one of this project asks first.
    BrowseDialog(QWidget* parent, const std::filesystem::path& target_dir, std::vector<std::filesystem::path> chain,
        std::vector<std::filesystem::path> project_folders, RestoreStart start_restore, WorkerStart start_worker = {});
    ~BrowseDialog() override;

    // Searches every item of the project for paths containing the text (any letter case); empty shows the
    // tree again.
    void _search(const QString& text);
    void _restore_selected();
    void _browse_parent();

    QTreeView* tree_view() const { return _tree; }
    QTreeView* versions_view() const { return _versions; }
    BrowseTreeModel* tree_model() const { return _tree_model; }
    VersionsModel* versions_model() const { return _versions_model; }
    bool showing_versions() const;
    QString note() const;

private:
    QWidget* _build_header(const QString& title);
    QWidget* _build_body();
    QWidget* _build_destination();
    QWidget* _build_buttons();
    QTreeView* _make_view(const QString& name);
    void _set_note(const QString& text, const QColor& colour);
    void _show_tree();
    void _tree_fetching(const std::string& item);
    void _tree_loaded(std::shared_ptr<const BrowseNode> root, bool listed, std::size_t files);
    void _tree_failed(const std::string& err);
    void _versions_found(std::uint64_t search, file_list::Versions versions);
    void _start(std::function<void()> job);
    // Whether dest is this project's own folder.
    bool _over_project(const std::filesystem::path& dest) const;

    // Worker side: these run on their own threads and reach the window only through post.
    static void _list_tree(std::filesystem::path target, std::vector<std::filesystem::path> chain, CancelFlag cancel,
        std::shared_ptr<UiPost> post, BrowseDialog* dialog);
    static void _find_versions(std::filesystem::path target, std::string project, std::string needle,
        std::uint64_t search, CancelFlag cancel, std::shared_ptr<UiPost> post, BrowseDialog* dialog);

    std::filesystem::path _target;
    std::vector<std::filesystem::path> _chain;
    std::string _project;
    std::vector<std::filesystem::path> _project_folders;
    RestoreStart _start_restore;
    WorkerStart _start_worker;
    std::shared_ptr<UiPost> _post;

    CancelFlag _tree_cancel; // raised when the window closes during a fetch
    QString _tree_note;
    QColor _tree_colour;
    std::uint64_t _search_id = 0; // the search whose result is wanted
    QString _search_text; // what it looks for
    CancelFlag _search_cancel;

    QLabel* _note = nullptr;
    QLineEdit* _search_box = nullptr;
    QTimer* _search_timer = nullptr;
    QStackedWidget* _views = nullptr;
    QTreeView* _tree = nullptr;
    QTreeView* _versions = nullptr;
    BrowseTreeModel* _tree_model = nullptr;
    VersionsModel* _versions_model = nullptr;
    QLineEdit* _parent_field = nullptr;
    QLineEdit* _name_field = nullptr;
};

} // namespace velloran
