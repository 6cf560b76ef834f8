#pragma once

#include <string>
#include <string_view>

namespace tovrek::framework {

struct UpdaterSettings;

// The check URL from an endpoint template. Each placeholder is replaced first where it appears percent-encoded
// (a URL parser may have encoded the braces), then in its plain form: {{current_version}} by the running version,
// percent-encoded; {{target}}, {{arch}} and {{bundle_type}} by the settings' values.
std::string endpoint_url(std::string_view url_template, UpdaterSettings const& settings);

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string percent_encode(std::string_view text);

}
