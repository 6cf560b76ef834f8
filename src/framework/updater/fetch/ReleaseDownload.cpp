/*
 * Downloads a release to a file beside its record and continues a partial one where that is
 * possible. The record on disk decides how many bytes can be kept; one request then asks for the
 * rest, its head callback settles whether the body is appended, replaces the file or is refused,
 * and its body callback applies pause, size and pace limits before writing. The byte count and the
 * record are shared by these steps and must stay in line with the file. A refused continuation
 * starts once more from nothing, while most failures leave the partial for the next call.
 */
#include "framework/updater/fetch/ReleaseDownload.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "framework/updater/fetch/DownloadPace.h"
#include "framework/updater/fetch/DownloadRecord.h"
#include "framework/updater/fetch/HttpStatus.h"
#include "framework/updater/fetch/ServerRequest.h"
#include "support/HttpClient.h"
#include "support/DurableFile.h"

namespace tovrek::framework {

namespace fs = std::filesystem;

namespace {

// The whole text must be one decimal number that fits 64 bits: "12a", "-1", an empty text and an
// overflowing value all give none, so a malformed header is not read as a smaller number.
std::optional<std::uint64_t> number_of(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// If-Range compares strongly: a weak ETag cannot vouch for byte ranges, so Last-Modified stands in for it.
std::string validator_of(std::vector<std::pair<std::string, std::string>> const& headers)
{
    if (auto etag = header_value(headers, "etag"); etag && !etag->empty() && !etag->starts_with("W/"))
        return *etag;
    return header_value(headers, "last-modified").value_or("");
}

// "bytes START-END/TOTAL" (TOTAL may be "*"): the start and the total.
struct ContentRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> total;
};

// The end is inclusive, so the total must be greater than it: "bytes 100-199/200" gives start 100
// and total 200, while "bytes 100-199/199" is refused. With "*" the range is accepted and the
// total stays unset.
std::optional<ContentRange> parse_content_range(std::string_view text)
{
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    auto slash = text.find('/');
    if (dash == text.npos || slash == text.npos || slash < dash)
        return std::nullopt;
    auto start = number_of(text.substr(0, dash));
    auto end = number_of(text.substr(dash + 1, slash - dash - 1));
    if (!start || !end || *end < *start)
        return std::nullopt;
    ContentRange range { *start, std::nullopt };
    if (auto total_text = text.substr(slash + 1); total_text != "*") {
        range.total = number_of(total_text);
        if (!range.total || *range.total <= *end)
            return std::nullopt;
    }
    return range;
}

// Uses the largest unit that divides evenly: 600000 ms reads "10 minutes", 90000 ms "90 s" and
// 1500 ms "1500 ms".
std::string duration_text(std::chrono::milliseconds time)
{
    if (time.count() % 60000 == 0)
        return std::to_string(time.count() / 60000) + " minutes";
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

// Owns the descriptor and closes it once, on every way out of the scope; copying is barred because
// two owners would close the same number twice. A failed open's -1 is not closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// One request for the rest of the file (or all of it).
class Fetch {
public:
    // Restart means that the kept bytes cannot be continued: the caller must discard them before
    // it tries again. Failed carries its text in error().
    enum class Ending { Complete, Restart, Failed };

    // Everything but the count and the descriptor is held by reference and must outlive the
    // request. The record is the caller's own and is updated in place.
    Fetch(DownloadFiles const& files, UpdaterSettings const& settings, DownloadPace& pace, DownloadRecord& record,
        std::uint64_t have, int file, DownloadProgress const& on_progress)
        : m_files(files)
        , m_settings(settings)
        , m_pace(pace)
        , m_record(record)
        , m_have(have)
        , m_file(file)
        , m_on_progress(on_progress)
    {
    }

    // Meant for one use per object, since the flags set by the callbacks are never reset.
    Ending run()
    {
        if (paused())
            return fail(std::string(download_paused_text));
        m_pace.begin(DownloadPace::Clock::now());
        HttpRequest request = server_request(m_settings, m_record.url, "application/octet-stream");
        // If-Range makes the server send the part only while the validator still matches, and
        // otherwise the whole file with status 200, which begin handles by emptying the file.
        if (m_have > 0) {
            request.headers.push_back("Range: bytes=" + std::to_string(m_have) + "-");
            request.headers.push_back("If-Range: " + m_record.validator);
        }
        request.on_head = [&](long status, auto const& headers) { return begin(status, headers); };
        request.on_body = [&](std::string_view chunk) {
            if (paused()) {
                m_paused = true;
                return false;
            }
            // The count includes bytes kept from earlier requests, so the cap holds for the whole
            // file: with a cap of 1024 MiB and 1000 kept, 24 more may arrive.
            if (m_have + chunk.size() > m_settings.max_download_size) {
                m_too_large = true;
                return false;
            }
            if (!m_pace.arrived(chunk.size(), DownloadPace::Clock::now())) {
                m_too_slow = true;
                return false;
            }
            if (m_writing)
                return write(chunk);
            m_have += chunk.size(); // an error page: counted against the limits, kept nowhere
            return true;
        };
        auto response = http_get(request);
        // The flags are looked at before the response, so that a stop made by a callback is
        // reported by its own cause and not as a failed transfer.
        if (m_restart)
            return Ending::Restart;
        if (m_paused) // the partial and its record stay: the next request asks for the rest
            return fail(std::string(download_paused_text));
        // Here the partial is removed: if it were kept, the next call would continue it into the
        // same cap.
        if (m_too_large) {
            discard_files(m_files);
            return fail("the release is larger than " + std::to_string(m_settings.max_download_size >> 20)
                + " MiB, the most an update may be");
        }
        if (m_write_error)
            return fail("the release could not be written beside the bundle (" + std::string(std::strerror(m_write_error)) + ")");
        if (m_too_slow)
            return fail("the release arrived at less than " + std::to_string(m_settings.min_download_rate / 1024)
                + " KiB/s on average over " + duration_text(m_settings.download_rate_window)
                + "; the next check continues it");
        if (!response)
            return fail("the release could not be downloaded: " + response.error());
        if (response->status < 200 || response->status > 299)
            return fail("Download request failed with status: " + status_text(*response));
        // A transfer can end without an error and still be short of the announced size; the
        // partial stays and can be continued.
        if (m_record.total && m_have != *m_record.total)
            return fail("the release arrived incomplete (" + std::to_string(m_have) + " of "
                + std::to_string(*m_record.total) + " bytes)");
        // With no size announced, the bytes received become the total, so that a later call can
        // recognise the file as complete.
        if (!m_record.total) {
            m_record.total = m_have;
            write_download_record(m_files.record, m_record);
        }
        return Ending::Complete;
    }

    std::string const& error() const { return m_error; }

private:
    bool paused() const { return m_settings.pause_download && m_settings.pause_download(); }

    // Decides where the body goes before any of it arrives.
    bool begin(long status, std::vector<std::pair<std::string, std::string>> const& headers)
    {
        if (status == 416 && m_have > 0) { // the partial is longer than the file now is
            m_restart = true;
            return false;
        }
        // An error answer is let through with writing still off: the partial stays untouched, and
        // run reports the status afterwards.
        if (status < 200 || status > 299)
            return true;
        if (status == 206) {
            auto range = parse_content_range(header_value(headers, "content-range").value_or(""));
            // The part must start exactly where the file ends. With 100 of 200 bytes kept, "bytes
            // 100-199/200" fits, but a start of 0 or a total of 300 does not. With nothing kept no
            // range was asked for, so any part is refused.
            if (!range || range->start != m_have || m_have == 0
                || (range->total && m_record.total && *range->total != *m_record.total)) {
                m_restart = true;
                return false;
            }
            if (!m_record.total && range->total) {
                m_record.total = range->total;
                write_download_record(m_files.record, m_record);
            }
        } else {
            // The whole file: what was kept is not the start of it, or the server does not do ranges.
            if (::ftruncate(m_file, 0) != 0) {
                m_write_error = errno;
                return false;
            }
            m_have = 0;
            // The validator and total must be replaced along with the content; the old ones would
            // let a later request join bytes of two different files.
            m_record.validator = validator_of(headers);
            m_record.total = std::nullopt;
            if (auto length = header_value(headers, "content-length"))
                m_record.total = number_of(*length);
            // Without its record the partial is never continued, which costs only bytes.
            write_download_record(m_files.record, m_record);
        }
        m_writing = true;
        report();
        return true;
    }

    // Writes at the explicit offset m_have, so a continued file needs no seek. A short write
    // advances the offset and loops for the remainder; a write of 0 bytes is treated as a full
    // disk, or the loop might never end.
    bool write(std::string_view chunk)
    {
        while (!chunk.empty()) {
            ssize_t written = ::pwrite(m_file, chunk.data(), chunk.size(), static_cast<off_t>(m_have));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                m_write_error = written < 0 ? errno : ENOSPC;
                return false;
            }
            m_have += static_cast<std::uint64_t>(written);
            chunk.remove_prefix(static_cast<std::size_t>(written));
        }
        report();
        return true;
    }

    void report() const
    {
        if (m_on_progress)
            m_on_progress(m_have, m_record.total);
    }

    Ending fail(std::string text)
    {
        m_error = std::move(text);
        return Ending::Failed;
    }

    DownloadFiles const& m_files;
    UpdaterSettings const& m_settings;
    DownloadPace& m_pace;
    DownloadRecord& m_record;
    // Bytes of the file so far, and the offset of the next write. While an error page arrives it
    // counts that page too, so it matches the file only when m_writing is set.
    std::uint64_t m_have;
    int m_file;
    DownloadProgress const& m_on_progress;
    bool m_writing = false;
    bool m_restart = false;
    bool m_paused = false;
    bool m_too_large = false;
    bool m_too_slow = false;
    int m_write_error = 0;
    std::string m_error;
};

}

// Success means only that the file is complete, not that its content was verified. The pace comes
// from the caller, so a restart here does not begin a new window.
std::expected<void, std::string> fetch_file(DownloadFiles const& files, UpdaterSettings const& settings,
    DownloadPace& pace, std::string const& url, std::string const& version, DownloadProgress const& on_progress)
{
    DownloadRecord record { url, version, "", std::nullopt };
    std::uint64_t have = 0;
    // Without a validator the kept bytes cannot be tied to what the server has now, so have stays
    // 0 and the files are discarded below.
    if (auto kept = read_download_record(files.record);
        kept && kept->url == url && kept->version == version && !kept->validator.empty()) {
        have = regular_file_size(files.file);
        if (have > 0)
            record = std::move(*kept);
    }
    // More bytes than the recorded total means that file and record do not belong together.
    // Discarding is also needed before a new file, since O_EXCL fails on an existing one.
    if (have == 0 || (record.total && have > *record.total)) {
        discard_files(files);
        have = 0;
        record = DownloadRecord { url, version, "", std::nullopt };
    }
    if (record.total && have == *record.total) { // complete before, its verification never ran
        if (on_progress)
            on_progress(have, record.total);
        return {};
    }

    // Two tries at most: a server that answers the request for the rest with something else is asked for all of it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A new file is made, never taken over: only a partial this writer's lock vouches for is continued.
        int flags = have > 0 ? O_WRONLY | O_NOFOLLOW | O_CLOEXEC : O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        FileDescriptor file(::open(files.file.c_str(), flags, 0600));
        if (file.get() < 0)
            return std::unexpected("the release could not be written beside the bundle (" + std::string(std::strerror(errno)) + ")");
        Fetch fetch(files, settings, pace, record, have, file.get(), on_progress);
        switch (fetch.run()) {
        case Fetch::Ending::Complete:
            return {};
        case Fetch::Ending::Failed:
            return std::unexpected(fetch.error());
        // Clearing the count makes the second request go out without a Range header. If that too
        // is answered with a part, begin asks for a restart again and the loop ends in the error
        // below.
        case Fetch::Ending::Restart:
            discard_files(files);
            have = 0;
            record = DownloadRecord { url, version, "", std::nullopt };
            break;
        }
    }
    return std::unexpected(std::string("the release could not be downloaded: the server answered a request for "
                                       "the whole file with a part of it"));
}

// The record goes first: if only that removal happens, the file left behind has no record and is
// discarded by the next fetch, not continued.
void discard_files(DownloadFiles const& files)
{
    remove_file(files.record);
    remove_file(files.file);
}

}
