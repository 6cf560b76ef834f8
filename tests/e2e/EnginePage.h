#pragma once

// The fixture engine serving a page that the test writes: the page acts inside the real window (commands, links,
// frames) and tells the test what it saw through POST /report. Everything lives in the bundle's temporary folder.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppRun.h"

namespace tovrek::e2e {

class EnginePage {
public:
    // body: the page's markup after the helpers' script (below); frames: extra files served at /static/<name>.
    EnginePage(TestBundle const& bundle, std::string const& body, std::map<std::string, std::string> const& files = {});

    // The page's own helpers, put before the body:
    //   report(key, value)  → a Promise; the report carries a sequence number, so the test sees the page's order
    //   settle(key, promise) reports { resolved: value } or { rejected: reason } ("<undefined>" for undefined)
    static std::string helpers();

    // What the shell's environment needs for the engine to serve the page and for the opener to record.
    std::map<std::string, std::string> environment() const;

    // Every report so far from any engine of the run, in the order the page made them (per engine).
    struct Report {
        int pid = 0;
        std::string key;
        nlohmann::json value;
    };
    std::vector<Report> reports() const;
    // The first report with this key (from the given engine, if any), waited for within the limit.
    std::optional<Report> wait_for_report(std::string const& key, std::optional<int> pid = std::nullopt,
        std::chrono::milliseconds limit = 20s) const;

    // The current engine's record, if written.
    std::optional<nlohmann::json> record() const;
    // The URLs handed to the recording opener, one per call.
    std::vector<std::string> opened() const;

    std::filesystem::path const& exit_marker() const { return m_exit_marker; }

    // Adds a file at /static/<name>: a page may wait for one as the test's signal to go on.
    void add_file(std::string const& name, std::string const& text) const;

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_page;
    std::filesystem::path m_static;
    std::filesystem::path m_record;
    std::filesystem::path m_report_log;
    std::filesystem::path m_opener_record;
    std::filesystem::path m_exit_marker;
};

// The path of the source tree's fixture engine.
std::filesystem::path fixture_engine();

namespace x11 {
// Viewable top-level windows whose _NET_WM_PID is the process.
std::size_t windows_of(pid_t pid);
// A real pointer click at a point of the window (its own coordinates).
void click(unsigned long window, int x, int y);
}

}
