#pragma once

#include "core/common/cancel.h"
#include "core/settings/config.h"
#include "widgets/footer.h"
#include "widgets/ui_post.h"

#include <QObject>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velloran {

// The window's offsite copies: after a run of any kind, the items it made are queued and a send run
// starts on a worker, with the footer's progress and stop. One send at a time; a run that ends while
// one goes on is sent right after it.
class OffsiteSender : public QObject
{
    Q_OBJECT

public:
    // settings must outlive the sender.
    OffsiteSender(QObject* parent, const Settings& settings, FooterCallbacks footer);
    ~OffsiteSender() override;

    // Interface thread, after a run of kind ("file", "mysql", "sqlserver", "email") has ended: queues
    // what that kind made since the sender last looked (or since it was made) and sends.
    void after_run(const std::string& kind);

    bool sending() const { return _cancel != nullptr; }

private:
    void _start();
    void _finish(const std::string& status, bool failed);

    const Settings& _settings;
    FooterCallbacks _footer;
    std::shared_ptr<UiPost> _post;
    CancelFlag _cancel;
    std::map<std::string, std::time_t> _looked;
    const std::time_t _created = std::time(nullptr);
    // Runs that ended since the last send started: kind and since when to look.
    std::vector<std::pair<std::string, std::time_t>> _waiting;
};

} // namespace velloran
