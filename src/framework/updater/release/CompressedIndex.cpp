/*
 * Names the compressed index's address and unpacks its bytes in memory under a size limit.
 * Decompression goes block by block, and the limit is tested before each block is added, so the
 * text never grows past it, whatever size the input claims.
 */
#include "framework/updater/release/CompressedIndex.h"

#include <array>
#include <algorithm>
#include <bit>
#include <memory>

#include <zstd.h>

namespace tovrek::framework {

namespace {

struct DecoderDeleter {
    void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
};

}

std::string compressed_index_url(std::string_view url)
{
    return std::string(url) + ".zst";
}

std::expected<std::string, std::string> decompress_index(std::string_view compressed, std::size_t max_size)
{
    std::unique_ptr<ZSTD_DCtx, DecoderDeleter> decoder(ZSTD_createDCtx());
    if (!decoder)
        return std::unexpected(std::string("no decoder could be made"));
    // No window need be larger than the largest index: one that asks for more is refused, not allocated.
    auto window_log = static_cast<int>(std::bit_width(std::max<std::size_t>(max_size, 1) - 1));
    // The limit is a power of two: a max_size of 1000000 gives 20, a window of 1 MiB. A max_size
    // of 0 or 1 gives 0 and is raised to 10.
    ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, std::max(window_log, 10)); // 10: zstd's least
    std::string text;
    std::array<char, 1 << 16> block;
    ZSTD_inBuffer in { compressed.data(), compressed.size(), 0 };
    // Starts nonzero so that empty input still enters the loop and is reported as cut short.
    std::size_t pending = 1;
    // zstd returns 0 once a frame is complete and flushed. Input left after that starts another
    // frame, whose text is appended too.
    while (in.pos < in.size || pending != 0) {
        ZSTD_outBuffer out { block.data(), block.size(), 0 };
        pending = ZSTD_decompressStream(decoder.get(), &out, &in);
        if (ZSTD_isError(pending))
            return std::unexpected(std::string("the compressed index is damaged (") + ZSTD_getErrorName(pending) + ")");
        if (text.size() + out.pos > max_size)
            return std::unexpected("the compressed index holds more than " + std::to_string(max_size) + " bytes");
        text.append(block.data(), out.pos);
        if (out.pos == 0 && in.pos == in.size && pending != 0)
            return std::unexpected(std::string("the compressed index is cut short"));
    }
    return text;
}

}
