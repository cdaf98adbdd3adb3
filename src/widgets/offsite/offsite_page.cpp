/*
 * Builds the offsite copy options page: an on/off switch, the rclone remote, a destination folder,
 * a bandwidth limit and a retention mode with a day count. Each control writes its own key into
 * the shared Settings as soon as it changes and saves the whole settings at once. The remote list
 * comes from rclone on a detached thread, whose result is posted back through the UiPost to fill
 * the combo box and its notes. The retention choices are radio buttons with separate wrapping
 * labels that the event filter makes clickable.
 */
#include "widgets/offsite/offsite_page.h"

#include "core/offsite/rclone.h"
#include "widgets/files/options_panel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <thread>

namespace velloran {

namespace {

// INSET is the page's side margin; WRAP is the widest a note may grow before wrapping, and also
// the width a long config path is elided to.
constexpr int INSET = 10;
constexpr int WRAP = 240;

QLabel* note(QWidget* parent, const QString& text = {})
{
    // Dim, word-wrapped and selectable by mouse, so a path or hint can be copied.
    QLabel* lbl = base::label(parent, text, Fonts::SMALL(), Colors::TEXT_DIM);
    lbl->setWordWrap(true);
    lbl->setMaximumWidth(WRAP);
    lbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return lbl;
}

} // namespace

OffsitePage::OffsitePage(QWidget* parent, Settings& settings)
    : ScrollableFrame(parent, Colors::BG)
    , _settings(settings)
    , _post(UiPost::attach(this))
{
    setObjectName(QStringLiteral("options_offsite_page"));
    QFrame* content = inner();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(INSET, 0, INSET, 10);
    column->setSpacing(4);

    column->addWidget(base::section_title(content, base::tr_key("offsite.title")));
    _enabled = new QCheckBox(base::tr_key("offsite.enabled"), content);
    _enabled->setObjectName(QStringLiteral("offsite_enabled"));
    _enabled->setChecked(config::setting_bool(settings, "offsite_enabled", false));
    connect(_enabled, &QCheckBox::toggled, this, [this](bool on) { _store("offsite_enabled", on); });
    column->addWidget(_enabled);
    column->addWidget(note(content, base::tr_key("offsite.enabled_hint")));

    column->addSpacing(6);
    column->addWidget(base::label(content, base::tr_key("offsite.remote"), Fonts::SMALL_B(), Colors::TEXT));
    _remote = new QComboBox(content);
    _remote->setObjectName(QStringLiteral("offsite_remote"));
    // activated fires only on a user's choice, so filling the box in _show_remotes never
    // overwrites the stored remote.
    connect(_remote, &QComboBox::activated, this,
        [this](int index) { _store("offsite_remote", _remote->itemText(index).toStdString()); });
    column->addWidget(_remote);
    _remote_note = note(content);
    _remote_note->setObjectName(QStringLiteral("offsite_remote_note"));
    column->addWidget(_remote_note);
    _howto = note(content);
    _howto->setObjectName(QStringLiteral("offsite_howto"));
    column->addWidget(_howto);

    column->addSpacing(6);
    column->addWidget(base::label(content, base::tr_key("offsite.folder"), Fonts::SMALL_B(), Colors::TEXT));
    _folder = new QLineEdit(QString::fromStdString(config::setting_text(settings, "offsite_folder", "")), content);
    _folder->setObjectName(QStringLiteral("offsite_folder"));
    connect(_folder, &QLineEdit::editingFinished, this,
        [this] { _store("offsite_folder", _folder->text().trimmed().toStdString()); });
    column->addWidget(_folder);

    column->addSpacing(6);
    column->addWidget(base::label(content, base::tr_key("offsite.bwlimit"), Fonts::SMALL_B(), Colors::TEXT));
    _bwlimit = new QLineEdit(QString::fromStdString(config::setting_text(settings, "offsite_bwlimit", "")), content);
    _bwlimit->setObjectName(QStringLiteral("offsite_bwlimit"));
    _bwlimit->setPlaceholderText(base::tr_key("offsite.bwlimit_hint"));
    // The limit goes through validation before it is stored.
    connect(_bwlimit, &QLineEdit::editingFinished, this, &OffsitePage::_store_bwlimit);
    column->addWidget(_bwlimit);
    _bwlimit_note = note(content);
    _bwlimit_note->setObjectName(QStringLiteral("offsite_bwlimit_note"));
    column->addWidget(_bwlimit_note);

    column->addSpacing(6);
    column->addWidget(base::label(content, base::tr_key("offsite.retention"), Fonts::SMALL_B(), Colors::TEXT));
    _retention = new QButtonGroup(this);
    // Any stored value other than "days", including a missing key, means mirror mode.
    const bool by_days = config::setting_text(settings, "offsite_retention", "mirror") == "days";
    // A radio button does not wrap its text: each gets a wrapped label beside it that clicks it too.
    const auto choice = [&](int id, const char* name, const char* key) {
        auto* radio = new QRadioButton(content);
        radio->setObjectName(QString::fromLatin1(name));
        // Id 1 is the days mode, so exactly one of the two buttons starts checked.
        radio->setChecked(by_days == (id == 1));
        _retention->addButton(radio, id);
        QLabel* text = note(content, base::tr_key(key));
        text->setTextInteractionFlags(Qt::NoTextInteraction);
        text->setForegroundRole(QPalette::WindowText);
        base::set_colors(text, Colors::TEXT);
        text->installEventFilter(this);
        // Pairs each label with its radio button for the event filter.
        _choice_labels.emplace_back(text, radio);
        auto* row = new QHBoxLayout;
        row->addWidget(radio, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        column->addLayout(row);
    };
    choice(0, "offsite_keep_mirror", "offsite.keep_mirror");
    choice(1, "offsite_keep_days", "offsite.keep_days");
    auto* days_row = new QHBoxLayout;
    days_row->addSpacing(24);
    _days = new QSpinBox(content);
    _days->setObjectName(QStringLiteral("offsite_days"));
    _days->setRange(1, 36500);
    // Range 1 to 36500 days; std::max lifts a stored 0 or negative value to 1 before it is shown.
    _days->setValue(std::max(1, config::setting_int(settings, "offsite_keep_days", 30)));
    // The day count applies only in days mode, so it is greyed otherwise.
    _days->setEnabled(by_days);
    days_row->addWidget(_days);
    days_row->addStretch(1);
    column->addLayout(days_row);
    // idClicked also fires for clicks made through the labels, since radio->click() emits it; the
    // spin box and the stored mode follow.
    connect(_retention, &QButtonGroup::idClicked, this, [this](int id) {
        _days->setEnabled(id == 1);
        _store("offsite_retention", id == 1 ? "days" : "mirror");
    });
    // Each step of the spin box is stored and saved immediately.
    connect(_days, &QSpinBox::valueChanged, this, [this](int value) { _store("offsite_keep_days", value); });
    column->addStretch(1);

    // Started last, after _remote, _remote_note and _howto exist, since the posted result fills
    // them.
    reload_remotes();
}

bool OffsitePage::eventFilter(QObject* watched, QEvent* event)
{
    // Clicking on the label's text selects its radio button unless it is disabled; the event still
    // continues to the base filter.
    if (event->type() == QEvent::MouseButtonRelease)
        for (const auto& [text, radio] : _choice_labels)
            if (watched == text && radio->isEnabled())
                radio->click();
    return ScrollableFrame::eventFilter(watched, event);
}

OffsitePage::~OffsitePage()
{
    // Closes the post so that a remote listing still running does not reach this destroyed page.
    _post->close();
}

void OffsitePage::reload_remotes()
{
    _remote_note->setText(base::tr_key("offsite.remotes_loading"));
    // rclone runs on its own detached thread; it captures the page only to post the result back,
    // and the shared post decides whether that result is delivered.
    std::thread([this, post = _post] {
        std::vector<std::string> remotes;
        std::string config_file;
        bool found = true;
        try {
            const rclone::Rclone rc;
            remotes = rc.list_remotes();
            config_file = rc.config_file();
        } catch (const std::exception&) {
            // After a failure, found tells whether rclone itself is missing, so the note can tell
            // a missing tool from a tool with nothing usable.
            found = rclone::find_rclone().has_value();
        }
        // The results are copied into the posted call, so nothing on the worker's stack is read
        // after it ends.
        post->post([this, remotes, config_file, found] { _show_remotes(remotes, config_file, found); });
    }).detach();
}

void OffsitePage::_show_remotes(const std::vector<std::string>& remotes, const std::string& config_file, bool found)
{
    const std::string chosen = config::setting_text(_settings, "offsite_remote", "");
    // Rebuilt from scratch on each reload; clearing and adding items emit no activated signal.
    _remote->clear();
    for (const std::string& name : remotes)
        _remote->addItem(QString::fromStdString(name));
    // A remote that rclone no longer lists stays shown, so the choice is not lost silently.
    if (!chosen.empty() && _remote->findText(QString::fromStdString(chosen)) < 0)
        _remote->addItem(QString::fromStdString(chosen));
    // An empty stored choice matches no item, so findText gives -1 and the box shows no selection.
    _remote->setCurrentIndex(_remote->findText(QString::fromStdString(chosen)));
    // Missing rclone takes priority over an empty remote list; with remotes listed, the note is
    // cleared.
    if (!found)
        _remote_note->setText(base::tr_key("offsite.no_rclone"));
    else if (remotes.empty())
        _remote_note->setText(base::tr_key("offsite.no_remotes"));
    else
        _remote_note->clear();
    // A long path would be cut at the label's edge: its middle gives way, the tooltip has it whole.
    const QString path = QString::fromStdString(config_file.empty() ? "—" : config_file);
    // Elided to WRAP pixels, the note's own maximum width.
    const QString shown = _howto->fontMetrics().elidedText(path, Qt::ElideMiddle, WRAP);
    _howto->setText(base::tr_key("offsite.howto", { { "path", shown.toStdString() } }));
    _howto->setToolTip(path);
}

void OffsitePage::_store(const char* key, Settings value)
{
    // Settings is assigned in place and the whole object saved on every change, so each control's
    // change reaches the store at once.
    _settings[key] = std::move(value);
    OptionsPanel::save_settings(_settings);
}

void OffsitePage::_store_bwlimit()
{
    const std::string text = _bwlimit->text().trimmed().toStdString();
    // A rejected value shows the note and leaves both the stored limit and the field's text
    // unchanged.
    if (!rclone::valid_bwlimit(text)) {
        _bwlimit_note->setText(base::tr_key("offsite.bwlimit_bad"));
        return;
    }
    // A valid value clears any earlier complaint before it is stored.
    _bwlimit_note->clear();
    _store("offsite_bwlimit", text);
}

} // namespace velloran
