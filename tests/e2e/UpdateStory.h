#pragma once

// What the update tests look at: the bundle's files, what lies beside it, and the run's story for a failure's
// message.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "AppRun.h"
#include "Command.h"
#include "EnginePage.h"
#include "FileBytes.h"
#include "Release.h"

namespace tovrek::e2e {

using testing::read_bytes;
using testing::same_bytes;

// An engine page that reports every update push, and asks for a check each time the test puts /static/check-<n>
// in place.
inline constexpr char const* checking_page = R"(<script>
    window.addEventListener("tovrek-update", () => report("update", window.__tovrekUpdate));
    (async () => {
        for (let asked = 1;; ) {
            if ((await fetch("/static/check-" + asked, { cache: "no-store" })).ok) {
                window.__tovrek.invoke("tovrek_check_update");
                ++asked;
            }
            await new Promise(resolve => setTimeout(resolve, 100));
        }
    })();
</script>)";

// What the pages reported and the shell logged, for a failure's message.
inline std::string story(EnginePage const& page, AppRun const& app)
{
    std::string text = "reports:\n";
    for (auto& report : page.reports())
        text += "  " + std::to_string(report.pid) + " " + report.key + " " + report.value.dump() + "\n";
    text += "log:\n";
    for (auto& line : app.lines())
        text += "  " + line + "\n";
    return text;
}

inline std::set<std::string> names_beside(TestBundle const& bundle)
{
    std::set<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(bundle.root()))
        names.insert(entry.path().filename().string());
    return names;
}

// Engines (server.js processes) started from the run.
inline std::size_t engines_of(AppRun const& app)
{
    std::size_t count = 0;
    for (auto pid : processes_marked(app.mark()))
        if (describe({ pid }).find("server.js") != std::string::npos)
            ++count;
    return count;
}

inline void write_noise(std::filesystem::path const& file, std::uintmax_t size)
{
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(file, std::ios::binary) << bytes;
}

// The size of a shell as a release packs it (without debug sections).
inline std::uintmax_t packed_shell_size(std::filesystem::path const& scratch, std::filesystem::path const& build)
{
    auto shell = scratch / "shell";
    if (testing::run_command({ "strip", "--strip-debug", "-o", shell.string(), build.string() }) != 0)
        throw std::runtime_error("strip failed");
    auto size = std::filesystem::file_size(shell);
    std::filesystem::remove(shell);
    return size;
}

// The SHA-256 object names the index gives each file.
inline std::map<std::string, std::string> objects_by_path(std::filesystem::path const& index)
{
    std::map<std::string, std::string> objects;
    auto const document = nlohmann::json::parse(read_bytes(index));
    for (auto const& entry : document["entries"])
        if (entry["type"] == "file")
            objects[entry["path"].get<std::string>()] = entry["sha256"].get<std::string>();
    return objects;
}

// Gives the test bundle the runtime launcher and the engine assets a release carries, so that the next release
// differs from it only in the files that really change.
inline void install_as_released(TestBundle const& bundle, std::filesystem::path const& assets)
{
    namespace fs = std::filesystem;
    fs::remove(bundle.resources() / "node");
    std::ofstream(bundle.resources() / "node") << runtime_launcher();
    fs::permissions(bundle.resources() / "node", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
        | fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(bundle.resources() / "app/static");
    fs::copy_file(assets, bundle.resources() / "app/static/assets.bin");
}

}
