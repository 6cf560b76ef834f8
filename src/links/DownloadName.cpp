#include "links/DownloadName.h"

#include "support/Utf8.h"

namespace tovrek::links {

namespace {

constexpr std::size_t longest_name = 255; // bytes: what Linux file systems take

// Controls, and the invisible format characters: bidirectional overrides and isolates would show "gnp.exe" as
// "exe.png", zero-width ones hide what a name holds. The Unicode format category (Cf), plus C0 and C1 controls.
bool is_hidden(char32_t c)
{
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        { 0x0000, 0x001F }, { 0x007F, 0x009F }, { 0x00AD, 0x00AD }, { 0x0600, 0x0605 }, { 0x061C, 0x061C },
        { 0x06DD, 0x06DD }, { 0x070F, 0x070F }, { 0x0890, 0x0891 }, { 0x08E2, 0x08E2 }, { 0x180E, 0x180E },
        { 0x200B, 0x200F }, { 0x202A, 0x202E }, { 0x2060, 0x2064 }, { 0x2066, 0x206F }, { 0xFEFF, 0xFEFF },
        { 0xFFF9, 0xFFFB }, { 0x110BD, 0x110BD }, { 0x110CD, 0x110CD }, { 0x13430, 0x1343F }, { 0x1BCA0, 0x1BCA3 },
        { 0x1D173, 0x1D17A }, { 0xE0001, 0xE0001 }, { 0xE0020, 0xE007F },
    };
    for (auto const& range : ranges)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

// The text without hidden characters; it is valid UTF-8, so each sequence's length follows from its first byte.
std::string without_hidden(std::string const& text)
{
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t i = 1; i < length; ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        if (!is_hidden(c))
            kept.append(text, at, length);
        at += length;
    }
    return kept;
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

    auto name = without_hidden(to_utf8_lossy(suggested));
    name = cut_to(std::move(name), longest_name);
    auto first = name.find_first_not_of(". ");
    if (first == std::string::npos)
        return "download";
    auto last = name.find_last_not_of(". ");
    return name.substr(first, last - first + 1);
}

}
