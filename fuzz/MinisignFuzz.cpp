// A minisign public key (file text, or the base64 of it as the configuration keeps it), a signature file (base64)
// and the signed bytes. Whatever verifies must stop verifying once one byte of the data changes.

#include <vector>

#include "FuzzSupport.h"
#include "framework/updater/release/Minisign.h"

using namespace tovrek::framework;
using tovrek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto input = tovrek::fuzz::parts(tovrek::fuzz::text_of(data, size), 3);
    auto key_text = input[0], signature = input[1], signed_text = input[2];

    auto key = key_text.starts_with("untrusted comment:") ? MinisignKey::from_file_text(key_text)
                                                          : MinisignKey::from_file_base64(key_text);
    if (!key) {
        require(!key.error().empty(), "a refused key says why");
        return 0;
    }
    auto id = key->key_id_text();
    require(!id.empty() && id.size() <= 16, "the key id is 1 to 16 hex digits");

    std::vector<std::uint8_t> bytes(signed_text.begin(), signed_text.end());
    auto verified = key->verify(bytes, signature);
    if (!verified) {
        require(!verified.error().empty(), "a refused signature says why");
        return 0;
    }
    if (bytes.empty())
        bytes.push_back(0);
    else
        bytes.front() ^= 1;
    require(!key->verify(bytes, signature), "a signature covers every byte");
    return 0;
}
