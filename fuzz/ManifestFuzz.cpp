// Semantic versions (two texts, compared both ways) and the update server's manifest (JSON text).

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "framework/updater/release/Manifest.h"
#include "support/SemVer.h"

using tovrek::SemVer;
using tovrek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The first two NULs end the two version texts, and the manifest takes the rest, so it may
    // contain NULs itself.
    auto input = tovrek::fuzz::parts(tovrek::fuzz::text_of(data, size), 3);

    auto a = SemVer::parse(input[0]);
    auto b = SemVer::parse(input[1]);
    // The pairs hold pointers to the parse results: *version asks whether the text was accepted,
    // **version is the SemVer itself.
    for (auto const& [version, text] : { std::pair { &a, input[0] }, std::pair { &b, input[1] } }) {
        if (*version) {
            require((*version)->to_string() == text, "a version writes back as it was read");
            require(**version == **version, "a version equals itself");
        }
    }
    if (a && b) {
        auto forward = *a <=> *b;
        auto backward = *b <=> *a;
        require(forward == 0 ? backward == 0 : (forward < 0) == (backward > 0), "the order is antisymmetric");
        // Holds in both directions, so two accepted texts that differ only in build metadata, such
        // as 1.0.0+a and 1.0.0+b, must not compare equal.
        require((forward == 0) == (input[0] == input[1]), "equal versions are the same text");
    }

    // With exceptions off, malformed JSON gives a discarded value instead of throwing, and
    // parse_manifest has to cope with that too.
    auto document = nlohmann::json::parse(input[2], nullptr, false);
    auto manifest = tovrek::framework::parse_manifest(document, "darwin", "x86_64", "app");
    if (!manifest) {
        require(!manifest.error().empty(), "a refused manifest says why");
        return 0;
    }
    require(SemVer::parse(manifest->version).has_value(), "the offered version is a semantic version");
    require(!manifest->url.empty() && !manifest->signature.empty(), "a release has an address and a signature");
    return 0;
}
