#pragma once

#include <string>

#include "support/HttpClient.h"

namespace tovrek::framework {

// The status code and its reason phrase, "404 Not Found". HTTP/2 sends no phrase; the standard one stands in.
std::string status_text(HttpResponse const& response);

}
