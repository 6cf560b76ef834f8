#include "support/Utf8.h"

namespace tovrek {

namespace {

// Length of the well-formed sequence at the start of bytes, or of its maximal invalid prefix (at least 1) as a
// negative number, following the Unicode "maximal subpart" practice for U+FFFD substitution.
int sequence_at(std::string_view bytes)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return -1;
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size())
            return -i;
        unsigned char next = byte(i);
        unsigned char min = i == 1 ? low : 0x80;
        unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max)
            return -i;
    }
    return length;
}

}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        int length = sequence_at(bytes);
        if (length < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int length = sequence_at(bytes);
        if (length > 0)
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
        else
            out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(static_cast<std::size_t>(length > 0 ? length : -length));
    }
    return out;
}

}
