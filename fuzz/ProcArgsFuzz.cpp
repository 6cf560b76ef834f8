// The argument area of a process as KERN_PROCARGS2 hands it out.

#include <cstring>

#include "FuzzSupport.h"
#include "leftover/ProcArgs.h"
#include "support/Utf8.h"

using tovrek::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto area = tovrek::fuzz::text_of(data, size);
    auto read = tovrek::leftover::read_procargs2(area);
    if (!read)
        return 0;

    std::int32_t count = 0;
    // The size is checked before the copy, which would otherwise read past a short input. memcpy
    // is used because the input need not be aligned for an int32.
    require(area.size() >= sizeof count, "the count was there to read");
    std::memcpy(&count, area.data(), sizeof count);
    // A negative count becomes a huge size_t in the cast, so an area that starts with one has to
    // be refused.
    require(read->args.size() == static_cast<std::size_t>(count), "as many arguments as the count says");
    require(tovrek::is_valid_utf8(read->exe_path), "the program path is UTF-8");
    for (auto const& argument : read->args)
        require(tovrek::is_valid_utf8(argument), "arguments are UTF-8");
    for (auto const& [name, value] : read->env) {
        require(tovrek::is_valid_utf8(name) && tovrek::is_valid_utf8(value), "the environment is UTF-8");
        // "A=B=C" may not come back with the name "A=B".
        require(name.find('=') == std::string::npos, "a name ends at the first =");
    }
    return 0;
}
