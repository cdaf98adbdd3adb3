/*
 * Qt Test cases for the offsite settings page. Each case builds an OffsitePage from settings read
 * with config::load, drives its child widgets the way a user would, and reads the configuration
 * again to check what the page saved. init resets the data directory before every case, so values
 * saved by one case never reach the next.
 */
#include "widgets/offsite/offsite_page.h"

#include "core/i18n/i18n.h"
#include "support/test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

using namespace velloran;

class OffsitePageTest : public QObject
{
    Q_OBJECT

private:
    // Looks up a descendant widget by its object name. The result is used directly by the caller,
    // so each name must match one set in OffsitePage.
    template <typename T> static T* child(OffsitePage& page, const char* name)
    {
        return page.findChild<T*>(QString::fromLatin1(name));
    }

private Q_SLOTS:
    void initTestCase() { i18n::load("en"); }
    void init() { test::reset_data_dir(); }

    void lists_rclones_remotes_and_saves_the_choices()
    {
        test::TempDir dir;
        // The file has two sections, so the combo box should list two remotes, and index 1 is
        // "beta".
        test::write_file(dir / "rclone.conf", "[alpha]\ntype = local\n\n[beta]\ntype = local\n");
        // RCLONE_CONFIG points rclone at the temporary file, and the how-to label is expected to
        // show this same path.
        const test::ScopedEnv config_env("RCLONE_CONFIG", (dir / "rclone.conf").string());
        Settings settings = config::load();
        OffsitePage page(nullptr, settings);
        auto* remote = child<QComboBox>(page, "offsite_remote");
        // Retries while processing events until the count reaches 2 or the timeout runs out.
        QTRY_COMPARE(remote->count(), 2);
        QVERIFY(child<QLabel>(page, "offsite_howto")
                    ->text()
                    .contains(QString::fromStdString((dir / "rclone.conf").string())));

        remote->setCurrentIndex(1);
        // setCurrentIndex alone does not emit activated, which Qt sends only on user choice, so
        // the signal is emitted by hand to make the page save the remote.
        Q_EMIT remote->activated(1);
        child<QRadioButton>(page, "offsite_keep_days")->click();
        child<QSpinBox>(page, "offsite_days")->setValue(14);
        auto* bwlimit = child<QLineEdit>(page, "offsite_bwlimit");
        // A value with an extra option must be refused and shown in the note label. The valid
        // "512K" that follows must clear the note and be the value saved.
        bwlimit->setText(QStringLiteral("2M --dump"));
        Q_EMIT bwlimit->editingFinished();
        QVERIFY(!child<QLabel>(page, "offsite_bwlimit_note")->text().isEmpty());
        bwlimit->setText(QStringLiteral("512K"));
        Q_EMIT bwlimit->editingFinished();

        // Reading the configuration from disk shows the page saved each change itself, with no
        // explicit save step.
        const Settings saved = config::load();
        QCOMPARE(saved["offsite_remote"].get<std::string>(), std::string("beta"));
        QCOMPARE(saved["offsite_retention"].get<std::string>(), std::string("days"));
        QCOMPARE(saved["offsite_keep_days"].get<int>(), 14);
        QCOMPARE(saved["offsite_bwlimit"].get<std::string>(), std::string("512K"));
        QVERIFY(child<QLabel>(page, "offsite_bwlimit_note")->text().isEmpty());
    }

    void a_missing_rclone_is_named_and_the_chosen_remote_stays()
    {
        // With PATH set to a missing directory no rclone binary can be found. The page must say so
        // and still show the stored remote, even though it cannot list it.
        const test::ScopedEnv path("PATH", "/nonexistent");
        Settings settings = config::load();
        settings["offsite_remote"] = "gone";
        OffsitePage page(nullptr, settings);
        QTRY_COMPARE(
            child<QLabel>(page, "offsite_remote_note")->text(), QString::fromStdString(i18n::t("offsite.no_rclone")));
        QCOMPARE(child<QComboBox>(page, "offsite_remote")->currentText(), QStringLiteral("gone"));
    }
};

QTEST_MAIN(OffsitePageTest)
#include "offsite_page_test.moc"
