/*
 * Walks a gzip-compressed tar once from header to header, keeping running totals and stopping at
 * the first entry that breaks a limit. The description's text is set aside when its entry comes by
 * and parsed after the walk, because the number of entries it is compared with is not known before
 * the end. The descriptor stays the caller's and is left at another offset, so it has to be
 * rewound before the archive is read again.
 */
#include "framework/updater/install/ArchiveSurvey.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "framework/updater/install/ArchiveEntries.h"

namespace tovrek::framework {

namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// libarchive may have no message to give, and building a string from a null pointer is undefined.
std::unexpected<std::string> damaged(archive* reader)
{
    char const* text = archive_error_string(reader);
    return std::unexpected(std::string("the archive is damaged (") + (text ? text : "unknown error") + ")");
}

// A limit of 1073741824 reads "1024 MiB"; 1500000 is no whole number of MiB and reads "1500000
// bytes".
std::string size_text(std::uint64_t bytes)
{
    if (bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::expected<std::string, std::string> read_small_entry(archive* reader, archive_entry* entry)
{
    // Checked before the buffer is allocated, since the size is the archive's own claim; a
    // negative one must be ruled out before the cast makes it huge.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) < 0
        || static_cast<std::uintmax_t>(archive_entry_size(entry)) > max_bundle_description_size)
        return std::unexpected(std::string(bundle_description_path) + " is not a file of a usable size");
    std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    std::size_t filled = 0;
    // One read may bring less than was asked for, so it is repeated until the declared size is
    // there or the data ends; the resize then drops the unfilled zeros.
    while (filled < text.size()) {
        auto got = archive_read_data(reader, text.data() + filled, text.size() - filled);
        if (got < 0)
            return damaged(reader);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    return text;
}

}

std::expected<ArchiveSurvey, std::string> survey_archive(int archive_fd, UnpackLimits const& limits)
{
    // The offset belongs to the open file, and an earlier reader such as the seal check may have
    // moved it.
    if (::lseek(archive_fd, 0, SEEK_SET) != 0)
        return std::unexpected("the archive cannot be read (" + std::string(std::strerror(errno)) + ")");
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return std::unexpected(std::string("no archive reader could be made"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), archive_fd, archive_block_size) != ARCHIVE_OK) {
        char const* text = archive_error_string(reader.get());
        return std::unexpected(std::string("the archive cannot be read (") + (text ? text : "unknown error") + ")");
    }

    ArchiveSurvey survey;
    std::uint64_t inside = 0; // entries below the top-level folder: what a description lists
    // Kept optional so that an empty description still goes to the parser instead of passing for
    // an archive without one.
    std::optional<std::string> description_text;
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // libarchive's codes grow more negative with severity: a warning still leaves a usable
        // header, anything below it does not.
        if (status < ARCHIVE_WARN)
            return damaged(reader.get());
        if (++survey.entries > limits.max_entries)
            return std::unexpected("the archive holds more than " + std::to_string(limits.max_entries)
                + " entries, more than an update may have");
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry)) {
            auto size = archive_entry_size(entry);
            // Compared with the room left, as a sum could wrap around. The total never passes the
            // limit, so the subtraction cannot go below zero: with a limit of 100 and 70 counted,
            // 30 fits and 31 is refused.
            if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_bytes - survey.bytes)
                return std::unexpected("the archive unpacks into more than " + size_text(limits.max_bytes)
                    + ", more than an update may have");
            survey.bytes += static_cast<std::uint64_t>(size);
        }
        char const* name = archive_entry_pathname(entry);
        if (name == nullptr)
            return std::unexpected(std::string("the archive holds an entry without a readable name"));
        auto components = entry_components(name);
        if (!components)
            return std::unexpected(components.error());
        // The first component is the archive's top-level folder, which stands for the bundle.
        if (components->size() > 1) {
            // "app" alone is not counted here, "app/lib/x" is.
            ++inside;
            std::vector<std::string> relative(components->begin() + 1, components->end());
            if (join_components(relative, relative.size()) == bundle_description_path) {
                // Read now, because moving to the next header skips this entry's data.
                auto text = read_small_entry(reader.get(), entry);
                if (!text)
                    return std::unexpected(text.error());
                description_text = std::move(*text);
            }
        }
    }

    if (!description_text)
        return survey;
    auto description = parse_bundle_description(*description_text);
    if (!description)
        return std::unexpected(description.error());
    // Repeated names count each time, so three listed files with one of them stored twice make 4
    // against 3 and are refused. Fewer entries than listed pass here.
    if (inside > description->files.size())
        return std::unexpected("the archive holds " + std::to_string(inside) + " entries, more than the "
            + std::to_string(description->files.size()) + " its description lists");
    survey.description = std::move(*description);
    return survey;
}

}
