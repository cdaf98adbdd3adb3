#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/alerts/alert_send.h"
#include "core/i18n/i18n.h"
#include "core/settings/config.h"

#include <ctime>
#include <iostream>

namespace velloran::cli {

int alert_test_command(const std::vector<std::string>& args)
{
    if (!parse_args(args, {}).positionals.empty())
        throw UsageError("alert-test takes no arguments");
    const Settings settings = config::load();
    if (!config::setting_bool(settings, "alert_email_enabled", false)
        && !config::setting_bool(settings, "alert_webhook_enabled", false)) {
        std::cerr << "velloran-backup alert-test: neither e-mail nor webhook alerts are switched on\n";
        return 2;
    }
    i18n::load(config::setting_text(settings, "language", "en"));
    const alerts::Outcome outcome = alerts::send(settings, alerts::test_report(std::time(nullptr)));
    for (const std::string& failure : outcome.failures)
        std::cerr << "velloran-backup alert-test: " << failure << "\n";
    std::cout << "SENT:" << outcome.sent << " FAILED:" << outcome.failures.size() << std::endl;
    return outcome.failures.empty() ? 0 : 1;
}

} // namespace velloran::cli
