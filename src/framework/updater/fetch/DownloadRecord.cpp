/*
 * Turns a download's record into JSON and back, so that a later run can tell what a partial file
 * belongs to.
 */
#include "framework/updater/fetch/DownloadRecord.h"

#include <nlohmann/json.hpp>

#include "support/DurableFile.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

std::optional<DownloadRecord> read_download_record(fs::path const& path)
{
    // Text that does not parse yields a discarded value instead of an exception, and so no record.
    auto document = nlohmann::json::parse(read_small_file(path), nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    DownloadRecord record;
    record.url = document.value("url", "");
    record.version = document.value("version", "");
    record.validator = document.value("validator", "");
    if (auto total = document.find("total"); total != document.end() && total->is_number_unsigned())
        record.total = total->get<std::uint64_t>();
    return record;
}

bool write_download_record(fs::path const& path, DownloadRecord const& record)
{
    // An unknown total is written as null, which the reader does not take for an unsigned number,
    // so it comes back as unset and not as 0.
    nlohmann::json document = { { "url", record.url }, { "version", record.version },
        { "validator", record.validator }, { "total", nullptr } };
    if (record.total)
        document["total"] = *record.total;
    return write_file_durably(path, document.dump() + "\n");
}

}
