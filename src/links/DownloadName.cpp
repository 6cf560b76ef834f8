/*
 * Reduces a suggested name to a bare file name in a fixed order: path cut off, control characters
 * dropped, length limited, ends trimmed. Trimming comes last because the cut can leave a dot or
 * space at the end, and it only shortens, so the limit still holds.
 */
#include "links/DownloadName.h"

#include "support/Utf8.h"

namespace tovrek::links {

namespace {

constexpr std::size_t longest_name = 255; // bytes: what Linux file systems take

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Cuts at a character boundary, so the name stays valid UTF-8.
std::string cut_to(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    // With 254 ASCII bytes and then a two-byte character, text[255] is a continuation byte, so end
    // steps back to 254.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

}

std::string download_file_name(std::string_view suggested)
{
    auto last_separator = suggested.find_last_of("/\\");
    if (last_separator != std::string_view::npos)
        suggested.remove_prefix(last_separator + 1);

    std::string name;
    for (char c : to_utf8_lossy(suggested))
        if (!is_control(static_cast<unsigned char>(c)))
            name += c;

    name = cut_to(std::move(name), longest_name);
    auto first = name.find_first_not_of(". ");
    if (first == std::string::npos)
        return "download";
    auto last = name.find_last_not_of(". ");
    return name.substr(first, last - first + 1);
}

}
