/*
 * Opens every main-window page and the program's dialogs in each supported language, with sample
 * data on disk, and fails when any text does not fit the space it was laid out in. The data
 * function makes one row per language. For each row, write_samples stores settings, backup items,
 * mail, an offsite queue and log lines, and the test then builds a main window whose clock is
 * fixed_now. check lets layouts settle, runs misfits over a widget tree and, when
 * VELLORAN_SCREENSHOT_DIR is set, saves a picture through grab for a few languages. Problems from
 * all pages are gathered and reported together at the end.
 */
#include "app/info_dialogs.h"
#include "app/main_window.h"
#include "core/files/file_list.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "core/mail/mail_store.h"
#include "core/offsite/offsite_queue.h"
#include "core/settings/config.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/browser/browse_dialog.h"
#include "widgets/browser/browse_model.h"
#include "widgets/browser/restore_dialog.h"
#include "widgets/dialogs.h"
#include "widgets/files/alerts_dialog.h"
#include "widgets/footer.h"
#include "widgets/mail/account_dialog.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <chrono>
#include <cstring>
#include <memory>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// Two days and three hours after the sample log's run, whenever the test runs.
std::time_t fixed_now()
{
    // Computed once per process, so every data row and every widget sees the same moment.
    static const std::time_t now = std::time(nullptr) + 2 * 86400 + 3 * 3600;
    return now;
}

// Builds the label of a report line from the object names on the way up, topmost first, then the
// class name, as in "a/b [QLabel] ". Unnamed objects are left out of the path.
QString where(const QWidget* w)
{
    QStringList path;
    for (const QObject* o = w; o; o = o->parent())
        if (!o->objectName().isEmpty())
            path.prepend(o->objectName());
    return QStringLiteral("%1 [%2] ").arg(path.join(QLatin1Char('/')), QString::fromUtf8(w->metaObject()->className()));
}

// Labels, buttons and table cells under root whose text does not fit the rectangle they were given.
QStringList misfits(QWidget* root)
{
    QStringList out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Widgets hidden relative to root, and those flagged as eliding their text, are not
        // judged.
        if (!w->isVisibleTo(root) || w->property(base::ELIDES_PROPERTY).toBool())
            continue;
        QString text;
        QSize need;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
            if (text.isEmpty())
                continue;
            // A wrapped label is judged only by the height it needs at its current width, since a
            // zero width never exceeds its own. An unwrapped label is judged by its size hint in
            // both directions.
            need = label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : label->sizeHint();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text();
            if (text.isEmpty())
                continue;
            need = button->sizeHint();
        } else if (auto* bar = qobject_cast<QTabBar*>(w)) {
            // Tabs that do not fit side by side hide behind scroll arrows.
            const int wanted = bar->sizeHint().width();
            if (wanted > bar->width())
                out << where(w) + QStringLiteral("tabs need %1, have %2").arg(wanted).arg(bar->width());
            continue;
        } else if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
            for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                const QTreeWidgetItem* item = tree->topLevelItem(row);
                for (int col = 0; col < tree->columnCount(); ++col) {
                    const QFont font = item->data(col, Qt::FontRole).isValid() ? item->font(col) : tree->font();
                    // The style sheet's item padding (4 on either side) and the view's text margin (3).
                    const int wanted = QFontMetrics(font).horizontalAdvance(item->text(col)) + 2 * (4 + 3);
                    // Only top-level rows are measured, and a cell with a tooltip is let through.
                    // For example, a text 80 pixels wide needs 80 + 14 = 94, so a column 90 wide
                    // is reported.
                    if (item->toolTip(col).isEmpty() && wanted > tree->columnWidth(col))
                        out << where(w)
                                + QStringLiteral("cell \"%1\" needs %2, has %3")
                                      .arg(item->text(col))
                                      .arg(wanted)
                                      .arg(tree->columnWidth(col));
                }
            }
            // Each visible header section is judged by its size hint against the width of its
            // column.
            const QHeaderView* header = tree->header();
            for (int col = 0; col < tree->columnCount(); ++col)
                if (!header->isSectionHidden(col) && header->sectionSizeHint(col) > tree->columnWidth(col))
                    out << where(w)
                            + QStringLiteral("heading %1 needs %2, has %3")
                                  .arg(col)
                                  .arg(header->sectionSizeHint(col))
                                  .arg(tree->columnWidth(col));
            continue;
        } else {
            // Any other kind of widget is not measured at all.
            continue;
        }
        if (need.width() > w->width() || need.height() > w->height())
            out << where(w)
                    + QStringLiteral("\"%1\" needs %2x%3, has %4x%5")
                          .arg(text.left(60))
                          .arg(need.width())
                          .arg(need.height())
                          .arg(w->width())
                          .arg(w->height());
        // A widget placed partly outside its parent is cut there, whatever its own size.
        const QWidget* parent = w->parentWidget();
        // A widget whose parent's parent is a scroll area, such as content inside a viewport, may
        // reach past that parent while scrolled, so it is skipped. Report texts are cut to 60
        // characters.
        if (parent && !w->isWindow() && !qobject_cast<const QAbstractScrollArea*>(parent->parentWidget())
            && !parent->rect().contains(w->geometry()))
            out << where(w) + QStringLiteral("\"%1\" sticks out of its parent").arg(text.left(60));
    }
    return out;
}

} // namespace

class TextFitTest : public QObject
{
    Q_OBJECT

private:
    // Created in initTestCase and kept for the whole run, so target and the projects are the same
    // folders in every data row.
    std::unique_ptr<test::TempDir> _dir;
    QString _shots;
    // Set once the sample log lines are written, so later data rows do not add them again.
    bool _logged = false;

    fs::path target() const { return _dir->path() / "Sicherungen auf dem Laufwerk" / "backups"; }

    // Projects, items in the target, a mail account with stored messages and a week of log lines.
    void write_samples(const std::string& language)
    {
        // Starts from the stored settings and overwrites the keys below. This runs once per data
        // row, so each row changes the language and writes the same samples again.
        Settings settings = config::load();
        settings["language"] = language;
        settings["target"] = target().string();
        const fs::path projects = _dir->path() / "projects";
        Settings list = Settings::array();
        for (const char* name : { "website", "invoice-service", "mobile_app_with_a_rather_long_folder_name" }) {
            test::write_file(projects / name / "main.c", "int main(void) { return 0; }\n");
            list.push_back((projects / name).string());
        }
        settings["projects"] = list;
        settings["projects_selected"] = list;
        settings["mysql_databases"] = { "shop", "crm" };
        settings["sqlserver_databases"] = { "Accounting" };
        Settings account = Settings::object();
        account["name"] = "Office mailbox of the whole accounting department";
        account["host"] = "imap.example.com";
        account["user"] = "accounting.department@example.com";
        account["protocol"] = "imap";
        settings["email_accounts"] = Settings::array({ account });
        settings["offsite_enabled"] = true;
        settings["offsite_remote"] = "b2-crypt";
        settings["offsite_folder"] = "velloran/workstation";
        settings["offsite_bwlimit"] = "4M";
        settings["schedule_enabled"] = true;
        // Both alert forms filled in, as the Alerts dialog shows them.
        settings.update(Settings {
            { "alert_email_enabled", true },
            { "alert_smtp_host", "smtp.example.org" },
            { "alert_smtp_user", "me@example.org" },
            { "alert_smtp_password", "secret" },
            { "alert_email_to", "ops@example.org" },
            { "alert_webhook_enabled", true },
            { "alert_webhook_url", "https://hooks.example.org/velloran" },
        });
        config::save(settings);

        // create_directories does nothing for a folder that already exists, so repeating this for
        // each language keeps one set of items.
        fs::create_directories(target() / "website_2025-03-12_18-00_full");
        fs::create_directories(target() / "website_2025-03-13_18-00_inc");
        test::write_file(target() / "invoice-service_2025-03-12_18-00.zip", std::string(4000, 'z'));
        write_browse_samples();
        fs::create_directories(target() / "mysql_backups");
        const fs::path mail = mail_store::account_dir(settings, account);
        fs::create_directories(mail);
        mail_store::put_message(mail, "a.eml",
            "From: Anna <anna@example.com>\r\nSubject: Quarterly figures, with the attachments you asked for "
            "last week and the corrections from the auditors\r\nDate: Wed, 12 Mar 2025 09:15:00 +0100\r\n\r\n"
            "Hello,\r\nhere they are.\r\n");
        mail_store::put_message(mail, "b.eml",
            "From: Ben <ben@example.com>\r\nSubject: Lunch\r\nDate: Thu, 13 Mar 2025 11:00:00 +0100\r\n\r\nNoon?\r\n");
        // Offsite copies: two items sent, one waiting, one gone here that the remote still has.
        const std::string t = target().string();
        offsite_queue::update([&](offsite_queue::State& s) {
            // The queue is cleared before it is filled, so every row starts from the same four
            // entries instead of adding to the previous ones.
            s = {};
            for (const char* name : { "website_2025-03-12_18-00_full", "website_2025-03-13_18-00_inc" })
                s.sent.push_back({ { t, name }, "b2-crypt", std::string("velloran/") + name, true, 0 });
            s.sent.push_back(
                { { t, "website_2025-03-10_18-00" }, "b2-crypt", "velloran/website_2025-03-10_18-00", true, 0 });
            s.pending.push_back({ t, "invoice-service_2025-03-12_18-00.zip" });
        });
        if (_logged)
            return;
        _logged = true;
        logger::write("===== Backup started [FULL][COPY] — 1 project(s) =====", "START");
        logger::write("OK (COPY) -> website_2025-03-12_18-00_full", "OK");
        logger::write("===== Done — OK:1 SKIP:0 ERR:0 =====", "END");
    }

    // A full folder item and an incremental one with the project's file list, for the browse window.
    void write_browse_samples()
    {
        const std::time_t when = 1741788000; // 2025-03-12 14:00 UTC
        // Writes a file and sets its modification time to the given seconds since the epoch, so
        // the item dates do not depend on when the test runs.
        const auto put = [](const fs::path& file, const std::string& text, std::time_t at) {
            test::write_file(file, text);
            fs::last_write_time(file, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(at)));
        };
        const fs::path full = target() / "website_2025-03-11_18-00";
        const fs::path inc = target() / "website_2025-03-13_18-00_inc";
        file_list::FileList list;
        for (const char* rel : { "index.html", "src/main.c", "src/util/strings.c", "assets/logo.svg",
                 "assets/fonts/Inter-Regular.woff2", "README.md" }) {
            // Each file holds its path followed by 97 spaces per character of that path, so sizes
            // differ: "index.html" is 10 + 970 = 980 bytes.
            const std::string text = std::string(rel) + std::string(std::strlen(rel) * 97, ' ');
            put(full / rel, text, when - 86400);
            // The list entry records the same size and time as the file on disk, with mode 0644.
            list[rel] = { text.size(), when - 86400, 0, 0644 };
        }
        // The incremental item holds only src/main.c, 4321 bytes and an hour after when. Its list
        // still describes the whole tree, with only that entry changed.
        put(inc / "src" / "main.c", std::string(4321, ' '), when + 3600);
        list["src/main.c"] = { 4321, when + 3600, 0, 0644 };
        // Only the incremental item gets an encoded list under the reserved name. The full item
        // has none.
        test::write_file(inc / file_list::RESERVED_NAME, file_list::encode(list));
    }

    void grab(QWidget* widget, const std::string& language, const QString& name)
    {
        // Pictures are saved only when a screenshot folder is set, and only for English, German,
        // Arabic and Japanese.
        if (_shots.isEmpty() || (language != "en" && language != "de" && language != "ar" && language != "ja"))
            return;
        // English in the folder itself, the others below it.
        const QString dir = language == "en" ? _shots : _shots + QLatin1Char('/') + QString::fromStdString(language);
        QDir().mkpath(dir);
        // On a failed save, QVERIFY records the failure and returns from this helper alone, so the
        // caller carries on.
        QVERIFY(widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    void check(
        QWidget* widget, const std::string& language, const QString& name, QStringList& problems, bool shoot = true)
    {
        // A wrapped label that grows asks for another layout pass.
        for (int pass = 0; pass < 4; ++pass)
            QApplication::processEvents();
        // Each report line starts with the language and the name, as in "de browse_view: ".
        for (const QString& p : misfits(widget))
            problems << QString::fromStdString(language) + QLatin1Char(' ') + name + QStringLiteral(": ") + p;
        if (shoot)
            grab(widget, language, name);
    }

    // The browse window on the sample item: its tree with a folder open and a file selected, then the
    // versions a search finds.
    void check_browse(QWidget* window, const std::string& language, QStringList& problems)
    {
        // The browse window gets the full item and the incremental one from write_browse_samples,
        // and a callback that does nothing.
        auto* dialog = new BrowseDialog(window, target(),
            { target() / "website_2025-03-11_18-00", target() / "website_2025-03-13_18-00_inc" }, {}, [](auto&&...) {});
        dialog->show();
        // The tree fills after it is shown, so the test waits for its first rows.
        QTRY_VERIFY(dialog->tree_model()->rowCount() > 0);
        QTreeView* tree = dialog->tree_view();
        const QModelIndex src = dialog->tree_model()->index(1, 0);
        tree->expand(src);
        tree->selectionModel()->select(
            dialog->tree_model()->index(1, 0, src), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        check(dialog, language, QStringLiteral("browse_view"), problems);
        dialog->findChild<QLineEdit*>(QStringLiteral("browse_search"))->setText(QStringLiteral("main.c"));
        // _search is called directly after the field is filled, so the results do not depend on
        // how the field itself starts a search.
        dialog->_search(QStringLiteral("main.c"));
        // Two versions are expected, because src/main.c is in both items: in the full one, and
        // changed in the incremental one.
        QTRY_COMPARE(dialog->versions_model()->rowCount(), 2);
        dialog->versions_view()->selectionModel()->select(
            dialog->versions_model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        check(dialog, language, QStringLiteral("browse_versions"), problems);
        delete dialog;
    }

    void check_dialog(
        QDialog* dialog, const std::string& language, const QString& name, QStringList& problems, bool shoot = true)
    {
        // Shown before checking so that its layout runs. It is deleted afterwards because each
        // caller hands in a freshly made dialog.
        dialog->show();
        check(dialog, language, name, problems, shoot);
        delete dialog;
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
        _dir = std::make_unique<test::TempDir>();
        _shots = qEnvironmentVariable("VELLORAN_SCREENSHOT_DIR");
    }

    void every_page_and_dialog_fits_data()
    {
        QTest::addColumn<QString>("language");
        // One data row per language, named after its code.
        for (const auto& lang : i18n::SUPPORTED)
            QTest::newRow(std::string(lang.code).c_str()) << QString::fromUtf8(lang.code.data(), lang.code.size());
    }

    void every_page_and_dialog_fits()
    {
        QFETCH(QString, language);
        const std::string code = language.toStdString();
        write_samples(code);
        QStringList problems;
        {
            // The window's clock is fixed_now, so times shown relative to now give the same texts
            // in every run.
            VelloranApp window([] { return fixed_now(); });
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // A right-to-left language must flip the layout of the whole window.
            QCOMPARE(window.layoutDirection(), i18n::right_to_left(code) ? Qt::RightToLeft : Qt::LeftToRight);
            // The texts of a run that ended with errors, while another one is still going.
            const std::vector<i18n::Arg> sums { { "ok", 120 }, { "skip", 3400 }, { "err", 2 }, { "ts", "12:00:05" } };
            // The status text and the running progress are shown together, so they are judged
            // while sharing the footer.
            window.footer()->set_status(base::tr_key("backup.status_done", sums), Colors::ORANGE);
            window.footer()->start_progress();
            // The e-mail run's stopped text: in most languages the longer of its two.
            window.findChild<QLabel*>(QStringLiteral("email_status"))
                ->setText(base::tr_key("email.status_stopped", sums));
            window.findChild<QLabel*>(QStringLiteral("mysql_status"))
                ->setText(base::tr_key("mysql.conn_fail",
                    { { "err", "Access denied for user 'backup'@'localhost' (using password: YES)" } }));
            auto* notebook = window.findChild<QTabWidget*>(QStringLiteral("notebook"));
            static const char* const pages[]
                = { "backup_tab", "mysql_tab", "sqlserver_tab", "email_tab", "browser_tab", "log_tab" };
            // pages[i] names the report and the picture of tab i by position, so the array follows
            // the notebook's tab order.
            for (int i = 0; i < notebook->count(); ++i) {
                notebook->setCurrentIndex(i);
                // The reader shows the message with the long subject.
                if (auto* rows = notebook->widget(i)->findChild<QListView*>(); rows && rows->model()->rowCount() > 1) {
                    QApplication::processEvents();
                    // processEvents first lets the list lay out its rows, so visualRect gives the
                    // real place to click on row 1.
                    const QRect box = rows->visualRect(rows->model()->index(1, 0));
                    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, box.center());
                }
                check(&window, code, QString::fromLatin1(pages[i]), problems);
                // The browser page is also saved on its own, under the name browser_offsite.
                if (QString::fromLatin1(pages[i]) == QStringLiteral("browser_tab"))
                    grab(notebook->widget(i), code, QStringLiteral("browser_offsite"));
            }
            // The options panel's Offsite tab, seen on the File Backup page.
            notebook->setCurrentIndex(0);
            auto* options = window.findChild<QTabWidget*>(QStringLiteral("options_notebook"));
            options->setCurrentWidget(window.findChild<QWidget*>(QStringLiteral("options_offsite_page")));
            // The remotes are read on a worker; the page is judged with their answer in place.
            const auto* note = window.findChild<QLabel*>(QStringLiteral("offsite_remote_note"));
            // Polls for up to ten seconds until the note no longer shows the loading text.
            QTRY_VERIFY_WITH_TIMEOUT(note->text() != base::tr_key("offsite.remotes_loading"), 10000);
            // The whole window is judged with no picture taken, and the next line saves only the
            // options panel.
            check(&window, code, QStringLiteral("options_offsite"), problems, false);
            grab(options, code, QStringLiteral("options_offsite"));
            // The Schedule tab, judged whole although it scrolls; the shot shows its top.
            options->setCurrentWidget(window.findChild<QWidget*>(QStringLiteral("options_schedule_page")));
            check(&window, code, QStringLiteral("options_schedule"), problems, false);
            grab(options, code, QStringLiteral("options_schedule"));
            // Each dialog here is made fresh, then shown, judged and freed by check_dialog.
            check_dialog(new AlertsDialog(&window, config::load()), code, "alerts_dialog", problems);

            // A newer version found, an up-to-date result and a failed check give the update
            // dialog's three forms. Only the first is saved as a picture.
            updater::UpdateInfo newer;
            newer.available = true;
            newer.current_version = "1.0.0";
            newer.latest_version = "1.1.0";
            newer.release_date = "2025-03-01";
            newer.release_notes = "Faster ZIP archives.\nMail reader shows attachments.";
            newer.download_url = "https://example.com/download";
            check_dialog(new UpdateDialog(&window, newer, UpdateForm::new_version), code, "update_dialog", problems);
            check_dialog(
                new UpdateDialog(&window, newer, UpdateForm::up_to_date), code, "update_current", problems, false);
            updater::UpdateInfo failed;
            failed.error = "Could not resolve host: updates.example.com";
            check_dialog(new UpdateDialog(&window, failed, UpdateForm::error), code, "update_error", problems, false);
            check_dialog(new AboutDialog(&window), code, "about", problems);
            auto* guide = new GuideDialog(&window);
            // Resized to GuideDialog::WIDTH by HEIGHT before showing, so it is judged at that
            // size.
            guide->resize(GuideDialog::WIDTH, GuideDialog::HEIGHT);
            check_dialog(guide, code, "guide", problems);
            check_dialog(new RestoreDialog(&window, QStringLiteral("website_2025-03-13_18-00_inc"),
                             { target() / "website_2025-03-12_18-00_full", target() / "website_2025-03-13_18-00_inc" },
                             target()),
                code, "restore_dialog", problems);
            check_browse(&window, code, problems);
            // AccountDialog gets a pointer to this copy of the first stored account, which lives
            // until the end of the block.
            Settings record = config::load()["email_accounts"][0];
            check_dialog(new AccountDialog(&window, &record), code, "account_dialog", problems);
            // Held in a QPointer, so if the dialog is destroyed earlier the pointer becomes null
            // and the delete below does nothing.
            QPointer<QDialog> question = dialogs::_make_dialog(&window, base::tr_key("browser.delete_confirm_title"),
                base::tr_key(
                    "browser.delete_confirm_text", { { "count", 1 }, { "names", "website_2025-03-13_18-00_inc" } }),
                dialogs::Kind::confirm,
                { { QStringLiteral("No"), Colors::CARD, [](QDialog* d) { d->close(); } },
                    { QStringLiteral("Yes"), Colors::ACCENT, [](QDialog* d) { d->close(); } } });
            dialogs::_center(question, 420, &window);
            check(question, code, "question", problems);
            delete question;
        }
        // Every problem for this language is printed before the single check, so a failing row
        // lists all misfits and not just the first.
        for (const QString& p : problems)
            qWarning().noquote() << p;
        QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("%1 texts do not fit").arg(problems.size())));
    }
};

QTEST_MAIN(TextFitTest)
#include "text_fit_test.moc"
