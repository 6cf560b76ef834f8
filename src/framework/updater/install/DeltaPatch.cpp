/*
 * Rebuilds one file of a release by decoding a zstd delta with another file's content as the
 * decoder's prefix. Control runs one way through apply_delta: the delta is mapped and its frame
 * header judged, then the source is mapped, the new file made at its full size and mapped, and the
 * decoder writes straight into that mapping. Size and SHA-256 are compared only after decoding, so
 * the new file exists on disk before its content is known to be right. Mappings and descriptors
 * close themselves on each early return.
 */
#include "framework/updater/install/DeltaPatch.h"

#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY // the frame header: its window is judged before anything is decoded
#include <zstd.h>

#include "framework/updater/release/Sha256Hex.h"
#include "support/FileDescriptor.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error)
{
    return std::system_category().message(error);
}

// A file's bytes mapped, read-only or, for the new file, shared with it for writing.
class Mapping {
public:
    Mapping() = default;
    Mapping(int fd, std::size_t size, bool writable)
        : m_size(size)
    {
        // mmap refuses a length of 0, so an empty file gets no mapping at all; valid() tells that
        // case from a failed one by the size.
        if (size == 0)
            return;
        // MAP_SHARED carries what the decoder writes into the file itself; with MAP_PRIVATE the
        // writes would stay in this process.
        void* at = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
        m_data = at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
    }
    Mapping(Mapping const&) = delete;
    Mapping& operator=(Mapping const&) = delete;
    ~Mapping()
    {
        if (m_data)
            ::munmap(m_data, m_size);
    }

    bool valid() const { return m_data || m_size == 0; }
    unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
};

// A regular file opened for reading, with its size.
std::expected<std::pair<FileDescriptor, std::size_t>, std::string> open_regular(fs::path const& path, char const* what)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        return std::unexpected(std::string(what) + " cannot be read (" + errno_text(errno) + ")");
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string(what) + " is not a file");
    return std::pair { std::move(fd), static_cast<std::size_t>(info.st_size) };
}

}

std::expected<void, std::string> apply_delta(fs::path const& source, fs::path const& delta, fs::path const& file,
    IndexEntry const& entry, std::uint64_t max_window)
{
    auto delta_file = open_regular(delta, "the delta");
    if (!delta_file)
        return std::unexpected(delta_file.error());
    Mapping frame(delta_file->first.get(), delta_file->second, false);
    if (!frame.valid() || frame.size() == 0)
        return std::unexpected(std::string("the delta cannot be read"));

    ZSTD_frameHeader header {};
    // Zero means a complete header: an error code and a count of bytes still needed are both
    // non-zero. Skippable frames carry no content and are refused by their type.
    if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.frameType != ZSTD_frame)
        return std::unexpected(std::string("the delta is not a zstd frame"));
    if (header.windowSize > max_window)
        return std::unexpected("the delta asks for a window of " + std::to_string(header.windowSize)
            + " bytes, more than the " + std::to_string(max_window) + " allowed");
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != entry.size)
        return std::unexpected(std::string("the delta makes a file of another size"));
    // This gives the length of the first frame alone, or an error code that is a huge number. A
    // frame of 900 bytes in a file of 1000 therefore fails, as does one cut short.
    if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
        return std::unexpected(std::string("the delta is not one whole zstd frame"));

    auto source_file = open_regular(source, "the delta's source");
    if (!source_file)
        return std::unexpected(source_file.error());
    Mapping prefix(source_file->first.get(), source_file->second, false);
    if (!prefix.valid())
        return std::unexpected("the delta's source cannot be mapped (" + errno_text(errno) + ")");

    FileDescriptor out(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected("the file " + entry.path + " could not be made (" + errno_text(errno) + ")");
    // Its blocks are taken now: a mapped file that meets a full disk as it is written ends the process.
    if (entry.size > 0) {
        // posix_fallocate also extends the file to its size, which the mapping needs, and it
        // returns the error instead of setting errno. It refuses a length of 0, hence the test
        // around it.
        if (int error = ::posix_fallocate(out.get(), 0, static_cast<off_t>(entry.size)); error != 0)
            return std::unexpected("the file " + entry.path + " could not be made (" + errno_text(error) + ")");
    }
    Mapping made(out.get(), static_cast<std::size_t>(entry.size), true);
    if (!made.valid())
        return std::unexpected("the file " + entry.path + " could not be mapped (" + errno_text(errno) + ")");

    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder(ZSTD_createDCtx());
    if (!decoder)
        return std::unexpected(std::string("no delta decoder could be made"));
    // The decoder takes the limit as an exponent: 134217728 (1 << 27) has a bit width of 28 and
    // gives 27.
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, static_cast<int>(std::bit_width(max_window) - 1));
    // The prefix is referenced, not copied, and holds for the next frame only, so the source must
    // stay mapped until the decoding is done.
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(decoder.get(), prefix.data(), prefix.size())))
        return std::unexpected(std::string("the delta's source could not be taken"));
    auto decoded = ZSTD_decompressDCtx(decoder.get(), made.data(), made.size(), frame.data(), frame.size());
    if (ZSTD_isError(decoded))
        return std::unexpected(std::string("the delta does not decode (") + ZSTD_getErrorName(decoded) + ")");

    auto const content = std::string_view(reinterpret_cast<char const*>(made.data()), made.size());
    if (decoded != entry.size || sha256_hex(content) != entry.sha256)
        return std::unexpected("the delta does not make the content the index names for " + entry.path);
    if (::fchmod(out.get(), entry.mode & 0755) != 0)
        return std::unexpected("the file " + entry.path + " could not be written (" + errno_text(errno) + ")");
    return {};
}

}
