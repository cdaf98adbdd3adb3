/*
 * Queues what each finished run made for offsite sending, and sends it on a detached worker
 * thread, one send at a time. after_run records, per kind, when it last looked and appends the run
 * to _waiting. _start hands the whole waiting list to the worker, which posts its progress and
 * final status back to the interface thread through UiPost. _finish clears the cancel flag and
 * starts again if more runs were held back meanwhile. The cancel flag doubles as the sending
 * state, so it is non-null only between _start and _finish.
 */
#include "widgets/offsite/offsite_sender.h"

#include "core/log/logger.h"
#include "core/offsite/offsite_items.h"
#include "core/offsite/offsite_send.h"
#include "widgets/base.h"

#include <thread>
#include <utility>

namespace velloran {

OffsiteSender::OffsiteSender(QObject* parent, const Settings& settings, FooterCallbacks footer)
    : QObject(parent)
    , _settings(settings)
    , _footer(std::move(footer))
    , _post(UiPost::attach(this))
{ }

OffsiteSender::~OffsiteSender()
{
    // Closing first drops the worker's later posts, the _finish one included, so none runs against
    // this destroyed object. Setting the flag asks a running send to stop.
    _post->close();
    if (_cancel)
        _cancel->store(true);
}

void OffsiteSender::after_run(const std::string& kind)
{
    // With offsite off nothing is recorded, so the next enabled run of a kind looks back to its
    // last enabled look, or to when the sender was made.
    if (!config::setting_bool(_settings, "offsite_enabled", false))
        return;
    const auto looked = _looked.find(kind);
    // Example: the sender is made at T and "file" runs end at T+100 and T+500. The first run
    // queues items since T, the second since T+100.
    const std::time_t since = looked == _looked.end() ? _created : looked->second;
    _looked[kind] = std::time(nullptr);
    _waiting.emplace_back(kind, since);
    // A running send read the queue at its start; these runs go with the next one.
    if (!sending())
        _start();
}

void OffsiteSender::_start()
{
    // Each send gets its own flag. sending() reads it, so it must exist before the worker starts;
    // only _finish resets it.
    _cancel = std::make_shared<std::atomic<bool>>(false);
    if (_footer.set_cancel_callback)
        _footer.set_cancel_callback([cancel = _cancel] {
            cancel->store(true);
            logger::try_write("Offsite send cancel requested by user.", "WARN");
        });
    if (_footer.start_progress)
        _footer.start_progress();
    if (_footer.set_status)
        _footer.set_status(base::tr_key("offsite.status_sending"), Colors::ACCENT2);

    // std::exchange empties _waiting while handing the runs over, so runs that end during this
    // send collect for the next one. The settings are captured by copy.
    std::thread([this, post = _post, settings = _settings, runs = std::exchange(_waiting, {}), cancel = _cancel] {
        for (const auto& [kind, since] : runs)
            offsite_items::queue_run(settings, kind, since);
        offsite_send::Callbacks callbacks;
        // Progress is reported on the worker. It is posted so that the footer is only touched on
        // the interface thread, and name is copied because the reference ends with the call.
        callbacks.progress = [this, post](const std::string& name, int index, int total) {
            post->post([this, name, index, total] {
                if (_footer.set_status)
                    _footer.set_status(
                        base::tr_key("offsite.status_item", { { "name", name }, { "n", index }, { "total", total } }),
                        Colors::ACCENT2);
            });
        };
        std::string status;
        bool failed = false;
        try {
            const offsite_send::Counts counts = offsite_send::run(settings, callbacks, cancel);
            failed = counts.failed > 0;
            status = base::tr_key(counts.cancelled ? "offsite.status_stopped" : "offsite.status_done",
                { { "ok", counts.sent }, { "err", counts.failed } })
                         .toStdString();
        } catch (const std::exception& e) {
            failed = true;
            status = base::tr_key("offsite.status_not_started", { { "err", std::string(e.what()) } }).toStdString();
        }
        post->post([this, status, failed] { _finish(status, failed); });
    }).detach();
}

void OffsiteSender::_finish(const std::string& status, bool failed)
{
    // No send is running from here on; _start sets a fresh flag if it restarts.
    _cancel.reset();
    if (_footer.stop_progress)
        _footer.stop_progress();
    if (_footer.set_status)
        _footer.set_status(QString::fromStdString(status), failed ? Colors::ORANGE : Colors::GREEN);
    // Runs that ended during this send were only queued by after_run; they are sent now.
    if (!_waiting.empty())
        _start();
}

} // namespace velloran
