#pragma once

#include "core/alerts/alert_report.h"
#include "core/settings/config.h"

#include <string>
#include <vector>

// Sends alerts: an e-mail over SMTP with TLS (implicit on "tls", STARTTLS required on "starttls") and
// an HTTPS POST of the JSON summary to a webhook. Certificates are checked against the system trust
// store (SSL_CERT_FILE when set) with the host name. Blocking: call on a worker.
namespace velloran::alerts {

// The error text; empty when the channel delivered.
std::string send_mail(const Settings& settings, const Report& report);
std::string post_webhook(const Settings& settings, const Report& report);

struct Outcome
{
    int sent = 0;
    // One text per failed channel.
    std::vector<std::string> failures;
};

// Every channel switched on in settings; each delivery and each failure gets a line in the activity log.
// A failure never throws.
Outcome send(const Settings& settings, const Report& report);

} // namespace velloran::alerts
