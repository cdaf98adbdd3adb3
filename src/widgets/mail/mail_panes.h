#pragma once

#include "core/common/cancel.h"
#include "core/mail/mail_list.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPoint;
class QWidget;

namespace velloran {

class MailRowModel;
class UiPost;

// The offline mail browser of the Email tab: the list of stored messages of the selected account with
// its search (middle pane) and the reader of one message (right pane). Everything is read from the
// stored .eml files: the list by a worker, the one message the reader shows on the interface thread.
class MailPanes : public QObject
{
    Q_OBJECT

public:
    // The folder of the selected account's stored messages; nothing while no account is selected.
    using FolderSource = std::function<std::optional<std::filesystem::path>()>;
    // Runs a full load's reading away from the interface thread; empty: on a detached thread of its own.
    using WorkerStart = std::function<void(std::function<void()>)>;

    // Extra item data of the list's model besides Qt::DisplayRole (the shown subject).
    enum Role {
        SenderRole = Qt::UserRole + 1,
        DateRole,
        FileIndexRole, // index of the message in the file list
    };

    // Builds the message list into `middle` and the reader into `right`, two empty frames that the panes
    // own from then on (this object lives as long as `middle`).
    MailPanes(QWidget* middle, QWidget* right, FolderSource folder, WorkerStart start_worker = {});
    ~MailPanes() override;

    // Full load for the selected account: rows of every message, no search applied; selection and
    // reader cleared. The folder is read by a worker and the title says so meanwhile; the rows of another
    // folder leave at once, those of the same folder stay until the new ones replace them. A later full
    // load makes an earlier one's result void.
    void _load_backed_emails();
    bool is_loading() const { return _load_cancel != nullptr; }
    // The rows again, with the search applied; selection and reader stay.
    void _reload_mail_rows();
    std::string _get_search_term() const;
    void _on_search_change();
    // Shows the message in the reader; an index outside the file list does nothing.
    void _on_mail_select(std::size_t index);
    void _clear_mail_reader();
    // Asks, deletes the message's file and loads the list again; a failure is logged and shown.
    void _delete_mail(std::size_t index);
    void _delete_selected_mail();
    void _open_backup_folder();

    const MailList& mail_list() const { return _list; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_middle_panel(QWidget* pane);
    void _build_right_panel(QWidget* pane);
    void _on_row_press(std::size_t index);
    void _show_row_menu(std::size_t index, const QPoint& global_pos);
    void _set_search_colour(bool placeholder);
    void _scroll_units(int units);
    std::optional<std::filesystem::path> _account_folder() const;
    std::optional<std::size_t> _index_of(const std::filesystem::path& path) const;
    void _show_loaded(MailList::Loaded loaded);
    void _show_all_rows();

    FolderSource _folder;
    WorkerStart _start_worker;
    std::shared_ptr<UiPost> _post;
    CancelFlag _load_cancel; // of the full load under way, else null
    MailList _list;
    QString _placeholder;
    QWidget* _middle;
    QLabel* _title;
    QLineEdit* _search;
    QListView* _rows;
    MailRowModel* _model;
    QLabel* _subject_line;
    QLabel* _from_line;
    QLabel* _date_line;
    QPlainTextEdit* _body;
};

} // namespace velloran
