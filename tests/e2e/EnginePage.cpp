/*
 * Sets up a page for the fixture engine and reads back what happened, using files in one folder
 * under the bundle's root as the only channel between the test and the running processes. The
 * constructor writes the page before the application starts, and environment() passes the paths
 * on. The readers open their files afresh on every call, so they can be polled while the
 * application runs. The X11 functions open their own display connection or run xdotool, and work
 * on real windows.
 */
#include "EnginePage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdlib>

namespace tovrek::e2e {

namespace fs = std::filesystem;

namespace {

void write_file(fs::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(fs::path const& path)
{
    // A file that does not exist yet reads as an empty string, which record() then fails to parse
    // and reports as no record.
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

}

fs::path fixture_engine()
{
    return fs::path(TOVREK_SOURCE_DIR) / "tests/fixtures/engine/server.js";
}

EnginePage::EnginePage(TestBundle const& bundle, std::string const& body, std::map<std::string, std::string> const& files)
    : m_folder(bundle.root() / "page")
    , m_page(m_folder / "index.html")
    , m_static(m_folder / "static")
    , m_record(m_folder / "engine-record.json")
    , m_report_log(m_folder / "reports.jsonl")
    , m_opener_record(m_folder / "opened.txt")
    , m_exit_marker(m_folder / "engine-exited")
{
    fs::create_directories(m_static);
    // The helpers get a script element of their own ahead of the body, so the body's scripts can
    // call report and settle from their first line.
    write_file(m_page, "<!doctype html><meta charset=utf-8><title>engine page</title><script>\n" + helpers()
            + "</script>\n" + body);
    for (auto const& [name, text] : files)
        write_file(m_static / name, text);
}

void EnginePage::add_file(std::string const& name, std::string const& text) const
{
    // Written under another name and then renamed within the same folder, so a page polling for
    // the final name finds either nothing or the whole text, never a part of it.
    auto part = m_static / (name + ".part");
    write_file(part, text);
    fs::rename(part, m_static / name);
}

std::string EnginePage::helpers()
{
    // JSON.stringify drops a property whose value is undefined and turns an Error into an empty
    // object, so both are replaced by text first. The count starts again with each page load.
    return R"js(
        let reportCount = 0;
        const report = (key, value) => fetch("/report", { method: "POST", mode: "no-cors",
            body: JSON.stringify({ key, seq: ++reportCount, value: value === undefined ? "<undefined>" : value }) });
        const settle = (key, promise) => Promise.resolve(promise).then(
            value => report(key, { resolved: value === undefined ? "<undefined>" : value }),
            reason => report(key, { rejected: reason instanceof Error ? "Error: " + reason.message : reason }));
    )js";
}

std::map<std::string, std::string> EnginePage::environment() const
{
    return {
        { "FIXTURE_PAGE_FILE", m_page.string() },
        { "FIXTURE_STATIC_DIR", m_static.string() },
        { "FIXTURE_RECORD", m_record.string() },
        { "FIXTURE_REPORT_LOG", m_report_log.string() },
        { "FIXTURE_EXIT_MARKER", m_exit_marker.string() },
        { "TOVREK_OPENER_RECORD", m_opener_record.string() },
    };
}

std::vector<EnginePage::Report> EnginePage::reports() const
{
    // Carries the two sort keys beside the report: the engine's rank by first appearance in the
    // log, and the page's own sequence number.
    struct Numbered {
        Report report;
        std::size_t engine;
        long seq;
    };
    std::vector<Numbered> all;
    std::vector<int> engines; // in the order they first reported
    std::ifstream in(m_report_log);
    std::string line;
    while (std::getline(in, line)) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded() || !entry.contains("report") || !entry["report"].is_object())
            continue; // a line being written
        auto const& body = entry["report"];
        int pid = entry.value("pid", 0);
        auto engine = std::find(engines.begin(), engines.end(), pid);
        // The rank is used instead of the process id because ids need not grow: if 900 reports
        // first and 850 after a restart, they get ranks 0 and 1 and stay in that order.
        if (engine == engines.end())
            engine = engines.insert(engines.end(), pid);
        Report report;
        report.pid = pid;
        report.key = body.value("key", "");
        report.value = body.value("value", nlohmann::json());
        all.push_back({ report, static_cast<std::size_t>(engine - engines.begin()), body.value("seq", 0L) });
    }
    // Requests can reach the engine out of order, so a log holding seq 2 before seq 1 is put right
    // here. The sort is stable, so reports with equal numbers, such as frames that send 0, keep
    // their order in the log.
    std::stable_sort(all.begin(), all.end(), [](Numbered const& a, Numbered const& b) {
        return a.engine != b.engine ? a.engine < b.engine : a.seq < b.seq;
    });
    std::vector<Report> ordered;
    for (auto& numbered : all)
        ordered.push_back(std::move(numbered.report));
    return ordered;
}

std::optional<EnginePage::Report> EnginePage::wait_for_report(std::string const& key, std::optional<int> pid,
    std::chrono::milliseconds limit) const
{
    // The lambda can only answer yes or no, so the match is copied out here; it stays empty when
    // the limit passes without one.
    std::optional<Report> found;
    eventually([&] {
        for (auto& report : reports())
            if (report.key == key && (!pid || report.pid == *pid)) {
                found = report;
                return true;
            }
        return false;
    }, limit);
    return found;
}

std::optional<nlohmann::json> EnginePage::record() const
{
    // Parsing without exceptions makes an absent file and a half-written one look the same to the
    // caller: no record yet.
    auto record = nlohmann::json::parse(read_file(m_record), nullptr, false);
    if (record.is_discarded())
        return std::nullopt;
    return record;
}

std::vector<std::string> EnginePage::opened() const
{
    std::vector<std::string> lines;
    // If the opener has recorded nothing and the file is missing, the loop does not run and the
    // list is empty.
    std::ifstream in(m_opener_record);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

namespace x11 {

std::size_t windows_of(pid_t pid)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::size_t found = 0;
    // Looks only at direct children of the root window; windows nested deeper are not counted.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                    &after, &value) == Success && value) {
                // Xlib hands back format 32 data as an array of longs, even where a long has 64
                // bits, hence the cast to unsigned long and not to a 32-bit type.
                if (items == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid)
                    ++found;
                XFree(value);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

namespace {

// Whether the pointer is at that point of the window already.
bool pointer_at(unsigned long window, int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window root = DefaultRootWindow(display);
    Window child, pointer_root, pointer_child;
    int screen_x = 0, screen_y = 0, pointer_x = 0, pointer_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    // The pointer's position is relative to the root, so the point is translated first: in a
    // window whose origin is at 100,50, the point 20,30 becomes 120,80.
    bool at = XTranslateCoordinates(display, window, root, x, y, &screen_x, &screen_y, &child)
        && XQueryPointer(display, root, &pointer_root, &pointer_child, &pointer_x, &pointer_y, &window_x, &window_y, &mask)
        && pointer_x == screen_x && pointer_y == screen_y;
    XCloseDisplay(display);
    return at;
}

}

void click(unsigned long window, int x, int y)
{
    // The window must see the pointer arrive before the click, as it sees a user's. A synchronous move waits for the
    // pointer to leave where it is and never returns when it is on the point already (a second click on the same
    // element), so then the pointer first steps one pixel aside.
    auto move_to = [&](int to_x, int to_y) {
        return "mousemove --sync --window " + std::to_string(window) + " " + std::to_string(to_x) + " "
            + std::to_string(to_y) + " ";
    };
    // With the pointer already on 40,12 this moves to 41,12 and then back to 40,12; otherwise it
    // makes the one move.
    std::string moves = (pointer_at(window, x, y) ? move_to(x + 1, y) : "") + move_to(x, y);
    // The timeout ends a synchronous move that never returns. The exit status is dropped, so a
    // click that failed shows only in what the test checks next.
    std::string command = "timeout 10 xdotool " + moves + "click 1 >/dev/null 2>&1";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

}

}
