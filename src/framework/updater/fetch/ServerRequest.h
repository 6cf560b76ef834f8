#pragma once

#include <string>

#include "framework/updater/UpdaterSettings.h"
#include "framework/updater/fetch/ProxyRoute.h"
#include "support/HttpClient.h"

namespace tovrek::framework {

// A GET to the update server or its download host: our user agent, and limits that end a stalled exchange without
// capping how long a large download may take. It may be moved, but never off https; it goes by the proxy the desktop
// names for its URL (a redirect keeps that route).
inline HttpRequest server_request(UpdaterSettings const& settings, std::string url, std::string accept)
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers = { "Accept: " + accept };
    request.redirects = Redirects::https_only;
    request.user_agent = settings.user_agent;
    request.ca_file = settings.ca_file.string();
    request.connect_timeout = settings.connect_timeout;
    request.low_speed_limit = settings.low_speed_limit;
    request.low_speed_time = settings.low_speed_time;
    route_request(request, settings.network.get());
    return request;
}

}
