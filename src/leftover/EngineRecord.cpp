#include "leftover/EngineRecord.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "leftover/Leftover.h"
#include "support/FileDescriptor.h"
#include "support/Utf8.h"

namespace tovrek::leftover {

namespace {

// An integer token without sign, fraction or exponent, within [low, high]. The parser keeps such tokens as
// unsigned integers; "8080.0" and "1e3" become floats and "-5" a signed integer.
std::optional<std::uint64_t> whole_number(nlohmann::json const& object, char const* name, std::uint64_t low,
    std::uint64_t high)
{
    auto member = object.find(name);
    if (member == object.end() || !member->is_number_unsigned())
        return {};
    auto value = member->get<std::uint64_t>();
    if (value < low || value > high)
        return {};
    return value;
}

}

std::optional<EngineRecord> parse_engine_record(std::string_view text)
{
    if (!is_valid_utf8(text))
        return {};
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return {};
    auto pid = whole_number(json, "pid", 2, 2147483647);
    auto port = whole_number(json, "port", 1, 65535);
    if (!pid || !port)
        return {};
    EngineRecord record;
    record.pid = static_cast<std::int32_t>(*pid);
    record.port = static_cast<std::uint16_t>(*port);
    auto started = json.find("startedAt");
    if (started != json.end() && started->is_string())
        record.started_at = parse_iso_secs(started->get_ref<std::string const&>());
    return record;
}

std::optional<std::string> read_record_text(std::filesystem::path const& path)
{
    // A link is followed (the folder may be arranged that way), but only a regular file counts: opening a FIFO
    // without O_NONBLOCK waits for a writer, and a device may never end.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    std::string text(max_record_size + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        auto count = ::read(file.get(), text.data() + length, text.size() - length);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return {};
        if (count == 0)
            break;
        length += static_cast<std::size_t>(count);
    }
    if (length > max_record_size)
        return {};
    text.resize(length);
    return text;
}

std::optional<EngineRecord> read_engine_record(std::filesystem::path const& data_folder)
{
    auto text = read_record_text(data_folder / "engine.json");
    if (!text)
        return {};
    return parse_engine_record(*text);
}

}
