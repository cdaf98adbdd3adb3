#pragma once

#include "core/update/updater.h"

#include <QDialog>

#include <optional>

class QPushButton;

// The update dialog, About and the User guide: top-level windows owned by the main window, each taking
// the input grab and deleting itself when closed. The main window places and shows them.
namespace velloran {

enum class UpdateForm {
    error,
    up_to_date,
    new_version,
};

// Which form a check's result shows, if any: a silent (start-up) check shows only a newer version.
std::optional<UpdateForm> update_form(const updater::UpdateInfo& info, bool silent);

class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 420;
    static constexpr int HEIGHT = 300;

    UpdateDialog(QWidget* parent, const updater::UpdateInfo& info, UpdateForm form);

private:
    QWidget* _build_body(const updater::UpdateInfo& info, UpdateForm form);
};

class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 520;
    static constexpr int HEIGHT = 420;

    explicit AboutDialog(QWidget* parent);
};

class GuideDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 620;
    static constexpr int HEIGHT = 560;
    static constexpr int STEPS = 11;

    explicit GuideDialog(QWidget* parent);
};

} // namespace velloran
