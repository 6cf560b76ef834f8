/*
 * Feeds entries to libarchive, which packs and compresses them and hands the result to a callback
 * that appends it to a byte vector. The entry methods all go through one private method and return
 * the writer, so calls can be chained. finish() comes last and only once: it gives up both the
 * archive handle and the bytes.
 */
#pragma once

// Builds gzip-compressed tar archives in memory with libarchive, entry by entry, so that a test can make archives
// that tar itself would refuse to write: absolute names, "..", links out, device nodes (no privileges needed).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace tovrek::testing {

class TarWriter {
public:
    TarWriter()
        : m_archive(archive_write_new())
    {
        archive_write_set_format_pax_restricted(m_archive);
        archive_write_add_filter_gzip(m_archive);
        // Pads the last block to a multiple of 1 byte, that is not at all; otherwise zeros could
        // follow the gzip stream.
        archive_write_set_bytes_in_last_block(m_archive, 1);
        if (archive_write_open(m_archive, this, nullptr, &TarWriter::on_write, nullptr) != ARCHIVE_OK)
            throw std::runtime_error("cannot start an archive");
    }
    // libarchive holds this object's address for its callback, and a copy would free the same
    // handle twice.
    TarWriter(TarWriter const&) = delete;
    TarWriter& operator=(TarWriter const&) = delete;
    ~TarWriter()
    {
        // Null after finish(). Freeing an unfinished archive can still call on_write, and m_bytes
        // outlives this body.
        if (m_archive)
            archive_write_free(m_archive);
    }

    TarWriter& folder(std::string const& name, mode_t mode = 0755) { return add(name, AE_IFDIR, mode); }
    TarWriter& file(std::string const& name, std::string const& content, mode_t mode = 0644)
    {
        return add(name, AE_IFREG, mode, content);
    }
    TarWriter& symlink(std::string const& name, std::string const& target)
    {
        return add(name, AE_IFLNK, 0777, {}, [&](archive_entry* entry) { archive_entry_set_symlink(entry, target.c_str()); });
    }
    TarWriter& hardlink(std::string const& name, std::string const& target)
    {
        return add(name, AE_IFREG, 0644, {}, [&](archive_entry* entry) { archive_entry_set_hardlink(entry, target.c_str()); });
    }
    TarWriter& character_device(std::string const& name)
    {
        return add(name, AE_IFCHR, 0666, {}, [](archive_entry* entry) { archive_entry_set_rdev(entry, makedev(1, 3)); });
    }
    TarWriter& fifo(std::string const& name) { return add(name, AE_IFIFO, 0644); }

    // Closes the archive and returns its bytes.
    std::vector<std::uint8_t> finish()
    {
        // Closing pushes what the compressor still holds through on_write, so it must come before
        // the bytes are moved out.
        archive_write_close(m_archive);
        archive_write_free(m_archive);
        m_archive = nullptr;
        return std::move(m_bytes);
    }

private:
    // A default argument cannot deduce Extra, hence the default type: a function pointer, to which
    // the captureless lambda converts.
    template<typename Extra = void (*)(archive_entry*)>
    TarWriter& add(std::string const& name, unsigned type, mode_t mode, std::string const& content = {},
        Extra extra = [](archive_entry*) { })
    {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, mode);
        // The header states the size ahead of the data: 5 for "hello", 0 for folders and links.
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_entry_set_mtime(entry, 1700000000, 0);
        extra(entry);
        if (archive_write_header(m_archive, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("cannot add ") + name + ": " + archive_error_string(m_archive));
        if (!content.empty())
            archive_write_data(m_archive, content.data(), content.size());
        archive_entry_free(entry);
        return *this;
    }

    static la_ssize_t on_write(archive*, void* self, void const* data, std::size_t size)
    {
        auto& bytes = static_cast<TarWriter*>(self)->m_bytes;
        auto const* begin = static_cast<std::uint8_t const*>(data);
        bytes.insert(bytes.end(), begin, begin + size);
        // The full size reports the whole block as taken.
        return static_cast<la_ssize_t>(size);
    }

    archive* m_archive;
    std::vector<std::uint8_t> m_bytes;
};

}
