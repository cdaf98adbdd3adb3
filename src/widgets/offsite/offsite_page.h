#pragma once

#include "core/settings/config.h"
#include "widgets/base.h"
#include "widgets/ui_post.h"

#include <memory>
#include <utility>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace velloran {

// The Offsite page of the options panel: on/off, the rclone remote (from `rclone listremotes`, read on
// a worker), the folder on it, a bandwidth limit and the retention. Every valid change is saved at once.
class OffsitePage : public ScrollableFrame
{
    Q_OBJECT

public:
    // settings must outlive the page.
    OffsitePage(QWidget* parent, Settings& settings);
    ~OffsitePage() override;

    // Reads the remotes and the config file's path again (on a worker).
    void reload_remotes();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _show_remotes(const std::vector<std::string>& remotes, const std::string& config_file, bool found);
    void _store(const char* key, Settings value);
    void _store_bwlimit();

    Settings& _settings;
    std::shared_ptr<UiPost> _post;
    QCheckBox* _enabled;
    QComboBox* _remote;
    QLabel* _remote_note;
    QLabel* _howto;
    QLineEdit* _folder;
    QLineEdit* _bwlimit;
    QLabel* _bwlimit_note;
    QButtonGroup* _retention;
    QSpinBox* _days;
    std::vector<std::pair<QLabel*, QRadioButton*>> _choice_labels;
};

} // namespace velloran
