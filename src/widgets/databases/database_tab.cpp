/*
 * One page for a single kind of database: a list of database names with ticks on the left, and the
 * connection form, tool status and start button on the right. DatabaseKind supplies the
 * settings-key prefix, texts, default port and subfolder, and the run function. Every edit is
 * written straight into Settings under keys built by _key and saved at once. Both manual and
 * scheduled backups go through _start_run, which hands a copy of the settings to a detached
 * thread. That thread reaches the tab only through UiPost, ending in _finish or _not_run; both
 * return the page to idle and pass a RunOutcome to _report. The _active and _starting flags keep a
 * second run out while one is being prepared or is running, and the constructor builds no widgets:
 * _build creates them.
 */
#include "widgets/databases/database_tab.h"

#include "core/common/run_hooks.h"
#include "core/common/text_util.h"
#include "core/log/logger.h"
#include "widgets/dialogs.h"
#include "widgets/files/options_panel.h"
#include "widgets/ui_post.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

namespace velloran {

namespace {

constexpr int FORM_WIDTH = 250;
constexpr int WRAP_WIDTH = 220;

// A small header button on the card colour, with the given text colour; clicking it calls action.
QPushButton* header_button(QWidget* parent, const QString& text, const QColor& fg, std::function<void()> action)
{
    base::ButtonStyle style;
    style.bg = Colors::CARD;
    style.fg = fg;
    style.padx = 8;
    style.pady = 3;
    QPushButton* btn = base::button(parent, text, std::move(action), style);
    btn->setFont(Fonts::SMALL());
    return btn;
}

QLabel* wrapped_line(QWidget* parent, const QString& text, const QColor& fg)
{
    QLabel* line = base::wrap_label(parent, text, Fonts::SMALL(), fg);
    line->setMaximumWidth(WRAP_WIDTH);
    return line;
}

// The port field as a port (a whole number from 1 to 65535), or nothing when it is not one.
std::optional<int> read_port(const QString& text)
{
    bool ok = false;
    // Trimmed before parsing, so " 5432 " counts as 5432, while "0", "70000" and "abc" all give
    // nothing.
    const int port = text.trimmed().toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

// The stored port as it stands in the file, so that a value that is no port shows as itself rather
// than as the default port it would otherwise be saved back as.
QString stored_port_text(const Settings& settings, const std::string& key, int fallback)
{
    // A missing key shows the fallback. A stored string shows as written, and any other stored
    // value shows as its JSON text, so a stored 5432 appears as "5432".
    const auto it = settings.find(key);
    if (it == settings.end())
        return QString::number(fallback);
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

} // namespace

DatabaseTab::DatabaseTab(
    QWidget* parent, Settings& settings, const DatabaseKind& kind, std::optional<db_backup::FoundTool> tool)
    : Page(parent)
    , _settings(settings)
    , _kind(kind)
    , _tool(std::move(tool))
    , _post(UiPost::attach(this))
{
    // Each kind's page gets its own object name: the prefix plus "_tab".
    setObjectName(QString::fromUtf8(kind.prefix) + QStringLiteral("_tab"));
}

DatabaseTab::~DatabaseTab()
{
    // Workers capture this and keep their own shared pointer to the post, so the post is closed
    // here while the tab still exists.
    _post->close();
}

std::string DatabaseTab::_key(const char* suffix) const
{
    // Every setting of this page lives under the kind's prefix; with a prefix "x", _key("_host")
    // gives "x_host".
    return std::string(_kind.prefix) + suffix;
}

void DatabaseTab::_build()
{
    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(14, 10, 14, 10);
    columns->setSpacing(14);
    columns->addWidget(_build_list_column(), 1);
    columns->addWidget(_build_form_column());

    // The list is filled only after the columns exist, because _rebuild_list works on
    // _rows_layout. A found tool turns the tool line green and names its source; a missing one
    // keeps the orange it was created with.
    _rebuild_list();
    if (_tool) {
        _tool_status->setText(base::tr_key(_kind.texts.tool_found, { { "source", _tool->source } }));
        base::set_colors(_tool_status, Colors::GREEN);
    } else {
        _tool_status->setText(base::tr_key(_kind.texts.tool_missing));
    }
}

QWidget* DatabaseTab::_build_list_column()
{
    QFrame* column = base::bg_frame(this);
    auto* lines = new QVBoxLayout(column);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    header->addWidget(base::section_title(column, base::tr_key(_kind.texts.title)));
    header->addStretch(1);
    const QString prefix = QString::fromUtf8(_kind.prefix);
    QPushButton* add = header_button(column, base::tr_key(_kind.texts.btn_add), Colors::GREEN, [this] { _add_db(); });
    add->setObjectName(prefix + QStringLiteral("_add"));
    header->addWidget(add);
    QPushButton* all
        = header_button(column, base::tr_key(_kind.texts.btn_all), Colors::TEXT, [this] { _select_all(); });
    all->setObjectName(prefix + QStringLiteral("_all"));
    header->addWidget(all);
    QPushButton* none
        = header_button(column, base::tr_key(_kind.texts.btn_none), Colors::TEXT, [this] { _deselect_all(); });
    none->setObjectName(prefix + QStringLiteral("_none"));
    header->addWidget(none);
    lines->addLayout(header);

    auto* scroll = new ScrollableFrame(column, Colors::PANEL);
    _rows_layout = new QVBoxLayout(scroll->inner());
    _rows_layout->setContentsMargins(0, 0, 0, 0);
    _rows_layout->setSpacing(1);
    // The stretch stays the last item of the layout: rebuilds keep it and insert rows before it.
    _rows_layout->addStretch(1);
    lines->addWidget(scroll, 1);
    return column;
}

QWidget* DatabaseTab::_field_group(
    QWidget* parent, const char* label_key, const char* name, const QString& value, QLineEdit*& field)
{
    QFrame* group = base::bg_frame(parent);
    group->setObjectName(
        QString::fromUtf8(_kind.prefix) + QLatin1Char('_') + QLatin1String(name) + QStringLiteral("_group"));
    auto* lines = new QVBoxLayout(group);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    if (label_key)
        lines->addWidget(base::label(group, base::tr_key(label_key), Fonts::SMALL(), Colors::TEXT_DIM));
    field = new QLineEdit(value, group);
    field->setObjectName(QString::fromUtf8(_kind.prefix) + QLatin1Char('_') + QLatin1String(name));
    field->setFont(Fonts::MONO());
    field->setFrame(false);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 5px 4px;"
                                        " lineedit-password-character: 42; }")
                             .arg(Colors::CARD.name(), Colors::TEXT.name()));
    // The minimum width is 22 digit widths, capped at FORM_WIDTH - 30 (220 px), so a field never
    // demands more than the fixed column gives it.
    field->setMinimumWidth(
        std::min(QFontMetrics(Fonts::MONO()).horizontalAdvance(QLatin1Char('0')) * 22, FORM_WIDTH - 30));
    lines->addWidget(field);
    lines->addSpacing(8);
    // Connected after the value is in: loading the form is no change.
    connect(field, &QLineEdit::textChanged, this, [this] { _save_cfg(); });
    return group;
}

QWidget* DatabaseTab::_build_form_column()
{
    QFrame* column = base::bg_frame(this);
    column->setFixedWidth(FORM_WIDTH);
    auto* lines = new QVBoxLayout(column);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(6);

    auto* scroll = new ScrollableFrame(column, Colors::BG);
    QWidget* content = scroll->inner();
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);
    const DatabaseTexts& tx = _kind.texts;
    const auto text_of = [this](const char* suffix, const std::string& fallback) {
        return QString::fromStdString(config::setting_text(_settings, _key(suffix).c_str(), fallback));
    };

    form->addWidget(base::section_title(content, base::tr_key(tx.connection)));
    form->addSpacing(2);
    form->addWidget(_field_group(content, tx.host, "host", text_of("_host", "localhost"), _host));
    form->addWidget(_field_group(content, tx.port, "port",
        stored_port_text(_settings, _key("_port"), _kind.default_port), _port));
    // Login options, if the kind has any, go between the port and the user.
    _add_login_options(content, form);
    _user_group = _field_group(content, tx.user, "user", text_of("_user", ""), _user);
    form->addWidget(_user_group);
    _password_group = _field_group(content, tx.password, "password", text_of("_password", ""), _password);
    _password->setEchoMode(QLineEdit::Password);
    form->addWidget(_password_group);

    form->addWidget(base::separator(content));
    form->addSpacing(6);
    form->addWidget(base::section_title(content, base::tr_key(tx.target_subfolder)));
    form->addSpacing(2);
    // A null label key gives the subfolder field no caption; the section title above stands in for
    // it.
    form->addWidget(_field_group(content, nullptr, "subdir", text_of("_target_subdir", _kind.default_subdir), _subdir));

    form->addWidget(base::separator(content));
    form->addSpacing(6);
    const QString prefix = QString::fromUtf8(_kind.prefix);
    _tool_status = wrapped_line(content, {}, Colors::ORANGE);
    _tool_status->setObjectName(prefix + QStringLiteral("_tool_status"));
    form->addWidget(_tool_status);
    form->addSpacing(4);
    _status = wrapped_line(content, base::tr_key(tx.ready), Colors::TEXT_DIM);
    _status->setObjectName(prefix + QStringLiteral("_status"));
    form->addWidget(_status);
    form->addSpacing(8);

    base::ButtonStyle test_style;
    test_style.bg = Colors::CARD;
    test_style.fg = Colors::ACCENT2;
    QPushButton* test = base::button(
        content, base::tr_key(tx.test_conn), [this] { _test_connection(); }, test_style);
    test->setObjectName(prefix + QStringLiteral("_test"));
    form->addWidget(test);
    form->addStretch(1);
    lines->addWidget(scroll, 1);

    const base::ButtonStyle start_style = base::accent_button_style(16, 8);
    // The start button sits outside the scroll area, so it stays visible however far the form is
    // scrolled.
    QPushButton* start = base::button(
        column, QStringLiteral("▶  ") + base::tr_key(tx.backup_btn), [this] { _start_backup(); }, start_style);
    start->setObjectName(prefix + QStringLiteral("_start"));
    start->setFont(Fonts::BOLD());
    lines->addWidget(start);
    return column;
}

void DatabaseTab::_add_login_options(QWidget*, QVBoxLayout*)
{ }

bool DatabaseTab::_needs_user() const
{
    return true;
}

void DatabaseTab::_store_login_options(Settings&)
{ }

void DatabaseTab::set_footer_callbacks(ProgressCallback progress_start, ProgressCallback progress_stop,
    SetCancelCallback set_cancel_cb, StatusCallback status_callback)
{
    _progress_start = std::move(progress_start);
    _progress_stop = std::move(progress_stop);
    _set_cancel_cb = std::move(set_cancel_cb);
    _footer_status = std::move(status_callback);
}

void DatabaseTab::_set_status(const QString& text, const QColor& colour)
{
    _status->setText(text);
    base::set_colors(_status, colour);
    // The footer mirrors the text only during a manual run, so a scheduled run's progress stays on
    // this page.
    if (_manual && _footer_status)
        _footer_status(text, colour);
}

void DatabaseTab::_save()
{
    OptionsPanel::save_settings(_settings);
}

// ---- the list

void DatabaseTab::_rebuild_list()
{
    // Rows go at the next turn of the event loop: a rebuild may come from a click inside one of them.
    while (_rows_layout->count() > 1) {
        // count() > 1 keeps the final stretch. Each row widget is hidden at once and deleted
        // later, while its layout item is deleted now.
        QLayoutItem* item = _rows_layout->takeAt(0);
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The old ticks are about to be deleted, so their pointers go with them.
    _rows.clear();

    QWidget* inner = _rows_layout->parentWidget();
    const std::vector<std::string> names = config::setting_texts(_settings, _key("_databases").c_str());
    // With no names, a single placeholder goes in before the stretch and _rows stays empty, so
    // checked() returns nothing.
    if (names.empty()) {
        QFrame* block = base::panel_frame(inner);
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(8, 30, 8, 30);
        QLabel* empty
            = base::wrap_label(block, base::tr_key(_kind.texts.empty), Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
        empty->setObjectName(QString::fromUtf8(_kind.prefix) + QStringLiteral("_empty"));
        empty->setAlignment(Qt::AlignHCenter);
        lines->addWidget(empty);
        _rows_layout->insertWidget(0, block);
        return;
    }
    const std::vector<std::string> selected = config::setting_texts(_settings, _key("_databases_selected").c_str());
    const QString prefix = QString::fromUtf8(_kind.prefix);
    for (const std::string& name : names) {
        QFrame* row = base::panel_frame(inner);
        row->setObjectName(prefix + QStringLiteral("_row"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 4, 2);
        line->setSpacing(6);
        auto* tick = new QCheckBox(row);
        tick->setObjectName(prefix + QStringLiteral("_tick"));
        tick->setCursor(Qt::PointingHandCursor);
        // An empty stored selection ticks every row; otherwise only the stored names are ticked.
        tick->setChecked(selected.empty() || std::find(selected.begin(), selected.end(), name) != selected.end());
        // Each toggle rewrites the whole selection from the current ticks.
        connect(tick, &QCheckBox::toggled, this, [this] { _save_selection(); });
        line->addWidget(tick);
        QLabel* label = base::label(row, QString::fromStdString(name), Fonts::MONO(), Colors::TEXT, Colors::PANEL);
        label->setObjectName(prefix + QStringLiteral("_name"));
        line->addWidget(label, 1);
        auto* remove = new QPushButton(QStringLiteral("✕"), row);
        remove->setObjectName(prefix + QStringLiteral("_remove"));
        remove->setFont(Fonts::SMALL());
        remove->setFlat(true);
        remove->setCursor(Qt::PointingHandCursor);
        remove->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: 0 4px; }"
                                             "QPushButton:hover { color: %3; }")
                                  .arg(Colors::PANEL.name(), Colors::TEXT_DIM.name(), Colors::ACCENT.name()));
        // The name is captured by value, so the button removes its own row's name however the list
        // changes before the click.
        connect(remove, &QPushButton::clicked, this, [this, name] { _remove_db(name); });
        line->addWidget(remove);
        // Inserting at count() - 1 keeps the stretch last and the rows in stored order.
        _rows_layout->insertWidget(_rows_layout->count() - 1, row);
        _rows.push_back({ name, tick });
    }
}

std::vector<std::string> DatabaseTab::checked() const
{
    std::vector<std::string> names;
    for (const Row& row : _rows)
        if (row.tick->isChecked())
            names.push_back(row.name);
    return names;
}

void DatabaseTab::_save_selection()
{
    // The selection is stored as the ticked names in row order.
    _settings[_key("_databases_selected")] = checked();
    _save();
}

void DatabaseTab::_set_all(bool on)
{
    for (const Row& row : _rows) {
        // Signals are blocked per tick, so setting many rows triggers one save at the end instead
        // of one per row.
        const QSignalBlocker quiet(row.tick);
        row.tick->setChecked(on);
    }
    _save_selection();
}

void DatabaseTab::_select_all()
{
    _set_all(true);
}

void DatabaseTab::_deselect_all()
{
    _set_all(false);
}

void DatabaseTab::_add_db()
{
    // ask_text waits in its own event loop, where the tab may be destroyed; the QPointer then
    // turns the answer into a no-op.
    const QPointer<DatabaseTab> self(this);
    const std::optional<QString> answer
        = dialogs::ask_text(this, base::tr_key(_kind.texts.add_title), base::tr_key(_kind.texts.add_prompt));
    if (answer && self)
        add_database(*answer);
}

bool DatabaseTab::add_database(const QString& answer)
{
    // Returns false and saves nothing for a blank name or an exact duplicate after trimming. For
    // example, " sales " is refused when "sales" is already listed.
    const std::string name = answer.trimmed().toStdString();
    if (name.empty())
        return false;
    const std::string key = _key("_databases");
    std::vector<std::string> names = config::setting_texts(_settings, key.c_str());
    if (std::find(names.begin(), names.end(), name) != names.end())
        return false;
    names.push_back(name);
    _settings[key] = names;
    _save();
    _rebuild_list();
    return true;
}

void DatabaseTab::_remove_db(const std::string& name)
{
    if (!dialogs::ask_yes_no(
            this, base::tr_key(_kind.texts.remove_title), base::tr_key(_kind.texts.remove_text, { { "name", name } })))
        return;
    // The name leaves both the list and the selection, so a removed database cannot stay ticked;
    // erase drops every copy.
    for (const char* suffix : { "_databases", "_databases_selected" }) {
        std::vector<std::string> kept = config::setting_texts(_settings, _key(suffix).c_str());
        std::erase(kept, name);
        _settings[_key(suffix)] = kept;
    }
    _save();
    _rebuild_list();
}

// ---- the form

void DatabaseTab::_save_cfg()
{
    _settings[_key("_host")] = _host->text().toStdString();
    // An empty port saves the kind's default. A text that is no valid port saves nothing for the
    // port, so the last valid value stays stored; typing "70000" leaves the stored port as it was.
    if (_port->text().isEmpty())
        _settings[_key("_port")] = _kind.default_port;
    else if (const std::optional<int> port = read_port(_port->text()))
        _settings[_key("_port")] = *port;
    _settings[_key("_user")] = _user->text().toStdString();
    _settings[_key("_password")] = _password->text().toStdString();
    _settings[_key("_target_subdir")] = _subdir->text().toStdString();
    // The kind's own login options are stored last, and everything is saved once.
    _store_login_options(_settings);
    _save();
}

void DatabaseTab::_test_connection()
{
    const std::string host = _host->text().trimmed().toStdString();
    const std::string user = _user->text().trimmed().toStdString();
    // A missing host, or a missing user when the kind needs one, stops here with an orange status
    // and no thread.
    if (host.empty() || (_needs_user() && user.empty())) {
        _set_status(base::tr_key(_kind.texts.missing_fields_text), Colors::ORANGE);
        return;
    }
    // A blank port means the kind's default; any other text must parse as a port, or the test
    // fails here with a red message and no thread.
    const std::optional<int> port
        = _port->text().trimmed().isEmpty() ? std::optional<int>(_kind.default_port) : read_port(_port->text());
    if (!port) {
        _set_status(base::tr_key(_kind.texts.conn_fail, { { "err", "a port is a whole number from 1 to 65535" } }),
            Colors::ACCENT);
        return;
    }
    _set_status(base::tr_key(_kind.texts.testing_conn), Colors::ACCENT2);
    // The test is built on this thread from the current texts, so the worker never touches the
    // widgets. Any exception becomes a failed result, and the result is posted back so the status
    // changes on the UI thread.
    std::thread([this, post = _post, test = _connection_test(host, *port, user, _password->text().toStdString())] {
        db_backup::TestResult result;
        try {
            result = test();
        } catch (const std::exception& e) {
            result = { db_backup::TestOutcome::failed, e.what() };
        }
        post->post([this, result] { _show_test_result(result); });
    }).detach();
}

void DatabaseTab::_show_test_result(const db_backup::TestResult& result)
{
    switch (result.outcome) {
    case db_backup::TestOutcome::login_ok:
        _set_status(base::tr_key(_kind.texts.conn_ok), Colors::GREEN);
        break;
    case db_backup::TestOutcome::port_only:
        _set_status(base::tr_key(_kind.texts.conn_port_ok), Colors::ORANGE);
        break;
    case db_backup::TestOutcome::failed:
        _set_status(base::tr_key(_kind.texts.conn_fail, { { "err", result.reason } }), Colors::ACCENT);
        break;
    }
}

// ---- runs

bool DatabaseTab::_refuse_if_busy()
{
    // Two runs in the same minute would write the same files.
    if (!_active && !_starting)
        return false;
    // Both a run being prepared and a running one count as busy.
    _set_status(base::tr_key(_kind.texts.already_running), Colors::ORANGE);
    return true;
}

void DatabaseTab::_start_backup()
{
    if (_refuse_if_busy())
        return;
    // Busy from the first check on: a dialog waits in its own event loop, where a scheduled start could
    // otherwise slip in.
    _starting = true;
    // Reset clears _starting at every return of this function, including the normal one. By then
    // _start_run has set _active, which keeps the page busy from there on.
    const struct Reset
    {
        bool& flag;
        ~Reset() { flag = false; }
    } reset { _starting };

    const DatabaseTexts& tx = _kind.texts;
    const std::vector<std::string> selection = checked();
    if (selection.empty()) {
        dialogs::show_warning(this, base::tr_key(tx.no_selection_title), base::tr_key(tx.no_selection_text));
        return;
    }
    if (_host->text().trimmed().isEmpty() || (_needs_user() && _user->text().trimmed().isEmpty())) {
        dialogs::show_warning(this, base::tr_key(tx.missing_fields_title), base::tr_key(tx.missing_fields_text));
        return;
    }
    if (!_tool) {
        dialogs::show_error(this, base::tr_key(tx.no_tool_title), base::tr_key(tx.no_tool_text));
        return;
    }
    // An empty target, or one that is not an existing directory, stops the start; errors from the
    // check itself count as not a directory.
    const std::string target = config::setting_text(_settings, "target", "");
    std::error_code ec;
    if (target.empty() || !std::filesystem::is_directory(target, ec)) {
        dialogs::show_error(
            this, base::tr_key(tx.no_target_title), base::tr_key(tx.no_target_text, { { "target", target } }));
        return;
    }

    // Each manual run gets a fresh cancel flag. The footer's stop button reaches _cancel through a
    // QPointer, so a press after the tab is gone does nothing.
    _cancel_flag = std::make_shared<std::atomic<bool>>(false);
    if (_set_cancel_cb) {
        const QPointer<DatabaseTab> guard(this);
        _set_cancel_cb([guard] {
            if (guard)
                guard->_cancel();
        });
    }
    if (_progress_start)
        _progress_start();
    // _manual is set before the status, so the footer shows the first status too.
    _manual = true;
    _set_status(base::tr_key(tx.status_backing_up), Colors::ACCENT2);
    _start_run(selection, true);
}

void DatabaseTab::run_backup_scheduled()
{
    // A scheduled start while busy is only logged as a WARN; no outcome is reported for it.
    if (_active || _starting) {
        logger::try_write(
            std::string(_kind.label) + " scheduled backup skipped: a " + _kind.label + " backup is already running.",
            "WARN");
        return;
    }
    const std::vector<std::string> selection = checked();
    // scheduled_skip gives a reason when the run cannot go ahead. The reason is logged, _began is
    // set so the outcome carries a time, and the run is reported as not started, without touching
    // the footer.
    if (const std::optional<std::string> skip = db_backup::scheduled_skip(_kind.label, _kind.tool_name,
            _tool.has_value(), selection, config::setting_text(_settings, "target", ""))) {
        logger::try_write(*skip, "WARN");
        _began = std::time(nullptr);
        _report(_outcome(false, *skip, 0, 0));
        return;
    }
    _start_run(selection, false);
}

void DatabaseTab::_start_run(const std::vector<std::string>& selection, bool manual)
{
    _active = true;
    _manual = manual;
    _run_size = selection.size();
    // _run_size lets _finish tell a stopped run from a completed one. A scheduled run is handed an
    // empty CancelFlag, so the stop button, which only a manual start wires up, cannot reach it.
    _began = std::time(nullptr);
    // The worker reads a copy: the form keeps changing the settings on this thread while it runs.
    std::thread([this, post = _post, run = _kind.run, kind = std::string(_kind.prefix),
                    label = std::string(_kind.label), tool = _tool->path, snapshot = Settings(_settings), selection,
                    cancel = manual ? _cancel_flag : CancelFlag()] {
        // A before-hook may refuse the run; the reason goes back as a refused start.
        if (const std::optional<std::string> refused = run_hooks::run_before(snapshot, kind)) {
            post->post([this, why = *refused] { _not_run(why, true); });
            return;
        }
        // totals is set only by on_finish; without it, the run counts as unable to use its folder.
        // The callbacks capture these locals by reference, so they are only usable while run is
        // still executing.
        std::optional<std::pair<int, int>> totals;
        std::string folder_error;
        db_backup::RunEvents events;
        // Each database the run reaches is posted to the page as it begins.
        events.on_database = [this, post](const std::string& db) { post->post([this, db] { _show_dumping(db); }); };
        events.on_folder_error = [&folder_error](const std::string& error) { folder_error = error; };
        events.on_finish = [&totals](int ok, int errors) { totals = { ok, errors }; };
        try {
            run(
                tool, [&snapshot] { return snapshot; }, selection, cancel, events);
        } catch (const std::exception& e) {
            // An exception from run takes the place of a folder error; totals then usually stays
            // empty and the run is reported as not run.
            folder_error = e.what();
        }
        if (!totals) {
            logger::try_write(label + " backup folder cannot be used: " + folder_error, "ERR");
            post->post([this, folder_error] { _not_run(folder_error, false); });
            return;
        }
        // After-hooks run on the worker, before the result is posted back.
        run_hooks::run_after(snapshot, kind, totals->first, 0, totals->second);
        post->post([this, totals = *totals] { _finish(totals.first, totals.second); });
    }).detach();
}

void DatabaseTab::_show_dumping(const std::string& db)
{
    _set_status(base::tr_key(_kind.texts.status_dumping, { { "db", db } }), Colors::ACCENT2);
}

void DatabaseTab::_cancel()
{
    // With no flag, because the page is idle or the run is scheduled, a cancel does nothing.
    if (!_cancel_flag)
        return;
    _cancel_flag->store(true);
    logger::try_write(std::string(_kind.label) + " backup cancel requested by user.", "WARN");
}

void DatabaseTab::_to_idle()
{
    // Dropping the flag keeps a later stop press from reaching a finished run.
    _cancel_flag.reset();
    // Only a manual run started the footer's progress; stopping it for a scheduled run would hide the
    // progress and stop button of another page's run.
    if (_manual && _progress_stop)
        _progress_stop();
    _active = false;
    _manual = false;
}

RunOutcome DatabaseTab::_outcome(bool started, const std::string& reason, int ok, int errors) const
{
    // A run counts as scheduled whenever _manual is false, so this must be read before _to_idle
    // clears it.
    return { _kind.prefix, !_manual, started, reason, ok, 0, errors, _began };
}

void DatabaseTab::_not_run(const std::string& error, bool refused)
{
    // The last status first, while the footer still belongs to the run.
    _set_status(refused ? base::tr_key("tray.not_started_title")
                        : base::tr_key(_kind.texts.target_create_err, { { "err", error } }),
        Colors::ACCENT);
    // _manual and the outcome are read before _to_idle; afterwards the outcome would be marked
    // scheduled and the dialog below skipped.
    const bool manual = _manual;
    const RunOutcome outcome = _outcome(false, error, 0, 0);
    _to_idle();
    _report(outcome);
    // A refused start that nobody started by hand shows no dialog: the ERR line, the tray and the alert tell.
    if (refused && manual)
        dialogs::show_error(
            this, base::tr_key("backup.err_run_title"), base::tr_key("backup.err_run_text", { { "err", error } }));
}

void DatabaseTab::_finish(int ok, int errors)
{
    const DatabaseTexts& tx = _kind.texts;
    // Stopped: the cancel took effect before every database was counted.
    const bool stopped = _cancel_flag && _cancel_flag->load() && static_cast<std::size_t>(ok + errors) < _run_size;
    const std::string ts = text::format_local(std::time(nullptr), "%Y-%m-%d %H:%M");
    _set_status(
        base::tr_key(stopped ? tx.status_stopped : tx.status_done, { { "ok", ok }, { "err", errors }, { "ts", ts } }),
        errors == 0 && !stopped ? Colors::GREEN : Colors::ORANGE);
    // The outcome is built before _to_idle for the same reason as in _not_run; the dialog comes
    // last, after the page is already idle.
    const RunOutcome outcome = _outcome(true, {}, ok, errors);
    _to_idle();
    _report(outcome);
    dialogs::show_info(this, base::tr_key(stopped ? tx.stopped_title : tx.done_title),
        base::tr_key(stopped ? tx.stopped_text : tx.done_text, { { "ok", ok }, { "err", errors } }));
}

} // namespace velloran
