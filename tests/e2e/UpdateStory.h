#pragma once

// What the update tests look at: the bundle's files, what lies beside it, and the run's story for a failure's
// message.

#include <filesystem>
#include <set>
#include <string>

#include "AppRun.h"
#include "EnginePage.h"
#include "FileBytes.h"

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

}
