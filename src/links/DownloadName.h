#pragma once

#include <string>
#include <string_view>

namespace tovrek::links {

// The name a save dialog may offer for a file the page or a server suggests: the last part of any path, without
// control characters, without dots or spaces at the ends (no hidden files, no "..") and at most 255 bytes of
// UTF-8. "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

}
