/*
 * Keeps a bounded tail of text lines behind one mutex: a writer adds lines and marks the end, and
 * a reader waits for that mark, or its limit, before copying them.
 */
#include "lib/EngineErrorTail.h"

#include "support/Utf8.h"

namespace tovrek {

void EngineErrorTail::add(std::string_view line)
{
    std::string kept = is_valid_utf8(line) ? std::string(line) : to_utf8_lossy(line);
    if (kept.size() > kept_line_length) {
        // Cut on a character boundary: the details are shown as text.
        std::size_t end = kept_line_length;
        // kept[end] is the first byte to drop; a character in bytes 399 to 401 moves the cut back
        // to 399.
        while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80)
            --end;
        kept.resize(end);
        kept += " …";
    }
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(kept));
    if (m_lines.size() > kept_lines)
        m_lines.pop_front();
}

void EngineErrorTail::mark_ended()
{
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_ended_changed.notify_all();
}

std::vector<std::string> EngineErrorTail::lines_after_end(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    m_ended_changed.wait_for(lock, limit, [&] { return m_ended; });
    return { m_lines.begin(), m_lines.end() };
}

}
