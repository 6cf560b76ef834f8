#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "links/DownloadName.h"
#include "links/LinkRouter.h"
#include "links/Links.h"
#include "links/OpenerLimit.h"
#include "framework/LogThrottle.h"
#include "links/Route.h"

namespace tovrek::links {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string const recording_opener = TOVREK_SOURCE_DIR "/tests/fixtures/opener/record.pl";

// One start of the recording opener, read back from the file it wrote.
struct Opening {
    pid_t pid = -1;
    std::vector<std::string> lines;

    std::vector<std::string> values(std::string const& key) const
    {
        std::vector<std::string> found;
        for (auto const& line : lines)
            if (line.starts_with(key + "="))
                found.push_back(line.substr(key.size() + 1));
        return found;
    }
    std::string value(std::string const& key) const
    {
        auto found = values(key);
        return found.size() == 1 ? found[0] : "<" + std::to_string(found.size()) + " values>";
    }
    // The signal mask line ("SigBlk:" or "SigIgn:") as a number.
    unsigned long long mask(std::string const& name) const
    {
        for (auto const& line : lines)
            if (line.starts_with(name + ":"))
                return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        ADD_FAILURE() << "no " << name << " line";
        return ~0ull;
    }
};

class Links : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tovrek-links-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_records = pattern;
        setenv("TOVREK_OPENER_RECORD_DIR", m_records.c_str(), 1);
        use_opener(recording_opener);
    }

    void TearDown() override
    {
        use_opener("/usr/bin/xdg-open");
        std::error_code ignored;
        fs::remove_all(m_records, ignored);
    }

    std::map<pid_t, Opening> finished_openings() const
    {
        std::map<pid_t, Opening> found;
        for (auto const& entry : fs::directory_iterator(m_records)) {
            auto name = entry.path().filename().string();
            if (name.ends_with(".part"))
                continue;
            Opening opening;
            opening.pid = std::stoi(name);
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);)
                opening.lines.push_back(line);
            found.emplace(opening.pid, std::move(opening));
        }
        return found;
    }

    // Waits (bounded) until `count` openers have finished writing, and returns them in no particular order.
    std::vector<Opening> wait_for_openings(std::size_t count) const
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        std::map<pid_t, Opening> found;
        while ((found = finished_openings()).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::vector<Opening> openings;
        for (auto& [pid, opening] : found)
            openings.push_back(std::move(opening));
        return openings;
    }

    fs::path m_records;
};

bool ends_with_line(std::vector<std::string> const& lines, std::string const& tail)
{
    for (auto const& line : lines)
        if (line.ends_with(tail))
            return true;
    return false;
}

using framework::Initiator;
using framework::Navigation;
using framework::Redirect;

// A clock the test moves by hand; each reading is where the test left it.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now
        = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point {} + 1h);
    LinkRouter::Clock reader() const
    {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::steady_clock::duration by) const { *now += by; }
};

TEST(LinkRoutes, OnlyOwnPagesStayAndOnlyTheUserSendsAddressesToTheBrowser)
{
    struct Case {
        std::string url;
        std::optional<std::uint16_t> engine_port;
        Initiator initiator;
        Redirect redirect;
        Route route;
    };
    std::optional<std::uint16_t> const engine = 43123;
    auto const page = Initiator::Page, user = Initiator::User, shell = Initiator::Shell;
    auto const no = Redirect::No, yes = Redirect::Yes;
    std::vector<Case> const cases = {
        { "http://127.0.0.1:43123/", engine, shell, no, Route::Stay },
        { "http://127.0.0.1:43123/gallery/12?view=full#top", engine, page, no, Route::Stay },
        { "HTTP://127.0.0.1:43123/", engine, user, no, Route::Stay },
        { "http://127.0.0.1:43123/after-redirect", engine, page, yes, Route::Stay },
        { "about:blank", engine, page, no, Route::Stay },
        { "blob:http://127.0.0.1:43123/6b1c2a80", engine, page, no, Route::Stay },
        // The start page is the shell's to show: not from a page, not by a click, not at the end of a redirect.
        { "tovrek://localhost/index.html", engine, shell, no, Route::Stay },
        { "tovrek://localhost/index.html", engine, page, no, Route::OwnPageByPage },
        { "TOVREK://localhost/index.html", engine, user, no, Route::OwnPageByPage },
        { "tovrek://localhost/index.html", engine, shell, yes, Route::RedirectOffWeb },
        // Web addresses go to the browser only when the user asked for them.
        { "https://example.com/", engine, user, no, Route::Browser },
        { "https://127.0.0.1:43123/", engine, user, no, Route::Browser },
        { "http://127.0.0.1:43124/", engine, user, no, Route::Browser },
        { "http://localhost:43123/", engine, user, no, Route::Browser },
        { "http://127.0.0.1:43123/", std::nullopt, user, no, Route::Browser },
        // The web view writes the default port away, so an engine on it could never be matched by its port.
        { "http://127.0.0.1:80/", 80, user, no, Route::Browser },
        { "https://example.com/", engine, page, no, Route::NotByUser },
        { "https://example.com/", engine, shell, no, Route::NotByUser },
        { "https://example.com/", engine, user, yes, Route::Browser },
        { "https://example.com/", engine, page, yes, Route::NotByUser },
        // A redirect leads only to the web, whatever the scheme.
        { "file:///etc/passwd", engine, page, yes, Route::RedirectOffWeb },
        { "file:///etc/passwd", engine, user, yes, Route::RedirectOffWeb },
        { "about:blank", engine, page, yes, Route::RedirectOffWeb },
        { "blob:http://127.0.0.1:43123/6b1c2a80", engine, page, yes, Route::RedirectOffWeb },
        { "data:text/html,<p>hi</p>", engine, page, yes, Route::RedirectOffWeb },
        { "mailto:someone@example.com", engine, user, no, Route::NotWeb },
        { "file:///etc/passwd", engine, user, no, Route::NotWeb },
        { "ftp://files.example.com/pub/x", engine, user, no, Route::NotWeb },
        { "http://", engine, user, no, Route::NotWeb },
        { "not a url", engine, user, no, Route::NotWeb },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.url + " initiator " + std::to_string(static_cast<int>(test.initiator)) + " redirect "
            + std::to_string(static_cast<int>(test.redirect)));
        EXPECT_EQ(route_navigation({ test.url, test.initiator, test.redirect }, test.engine_port), test.route);
    }

    EXPECT_EQ(route_new_window({ "https://example.com/", Initiator::User }), Route::Browser);
    EXPECT_EQ(route_new_window({ "https://example.com/", Initiator::Page }), Route::NotByUser);
    EXPECT_EQ(route_new_window({ "http://127.0.0.1:43123/", Initiator::User }), Route::Browser);
    EXPECT_EQ(route_new_window({ "file:///tmp/x", Initiator::User }), Route::NotWeb);
    EXPECT_EQ(route_new_window({ "about:blank", Initiator::User }), Route::NotWeb);
}

TEST_F(Links, RouterHandsOverWhatTheUserClickedAndLogsEachRefusal)
{
    struct Case {
        Navigation navigation;
        bool stays;
        bool opened;
        std::string log; // the whole message of the one line it writes, empty for none
    };
    std::optional<std::uint16_t> const engine = 43123;
    std::vector<Case> const cases = {
        { { "http://127.0.0.1:43123/", Initiator::Shell }, true, false, "" },
        { { "https://example.com/a", Initiator::User }, false, true, "link: opened https://example.com in the default browser" },
        { { "https://example.com/b", Initiator::Page }, false, false,
            "link: refused to navigate the window to https://example.com - the user did not ask for it" },
        { { "tovrek://localhost/index.html", Initiator::Page }, false, false,
            "link: refused to navigate the window to tovrek://localhost - only the shell shows its own pages" },
        { { "file:///etc/passwd", Initiator::Shell, Redirect::Yes }, false, false,
            "link: refused a redirect to file: - a redirect may lead only to the web" },
        { { "mailto:someone@example.com", Initiator::User }, false, false, "link: refused to navigate the window to mailto:" },
        { { "ftp://files.example.com/pub/x", Initiator::User }, false, false,
            "link: refused to navigate the window to ftp://files.example.com" },
    };

    std::vector<std::string> expected_opened;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.navigation.url);
        testing::LogCapture log;
        LinkRouter router;
        EXPECT_EQ(router.on_navigation(test.navigation, engine), test.stays);
        auto lines = log.lines();
        if (test.log.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with("] " + test.log)) << lines[0];
            EXPECT_NE(lines[0].find(test.opened ? "[tovrek_lib::links][INFO]" : "[tovrek_lib::links][WARN]"),
                std::string::npos) << lines[0];
        }
        if (test.opened)
            expected_opened.push_back(test.navigation.url);
    }

    // Each web address reached the opener once, unchanged, as its one argument; nothing else did.
    auto openings = wait_for_openings(expected_opened.size());
    std::multiset<std::string> received;
    for (auto const& opening : openings) {
        EXPECT_EQ(opening.value("argc"), "1");
        received.insert(opening.value("arg"));
    }
    EXPECT_EQ(received, std::multiset<std::string>(expected_opened.begin(), expected_opened.end()));
}

TEST_F(Links, ABurstOfLinksStartsTheBrowserAFewTimesAndLogsOneLinePerKind)
{
    ManualClock clock;
    LinkRouter router(clock.reader());
    testing::LogCapture log;

    // Fifty frames at once: none opens, one line.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(router.on_navigation({ "https://example.com/frame/" + std::to_string(i), Initiator::Page }, 43123));
    ASSERT_EQ(log.lines().size(), 1u);

    // One click that a script makes into ten windows: the first few open, the rest are refused, with one line.
    for (int i = 0; i < 10; ++i)
        router.on_new_window({ "https://example.org/" + std::to_string(i), Initiator::User });
    EXPECT_EQ(wait_for_openings(OpenerLimit::per_window).size(), OpenerLimit::per_window);
    // Another kind of refusal within the same moment still has its line: the frames do not silence it.
    EXPECT_FALSE(router.on_navigation({ "mailto:someone@example.com", Initiator::Page }, 43123));

    // Once the moment is over, a click opens again, and the next refusal of a kind says how many went unlogged.
    clock.advance(tovrek::framework::LogThrottle::quiet_period);
    router.on_new_window({ "https://example.net/later", Initiator::User });
    EXPECT_FALSE(router.on_navigation({ "https://example.com/frame/last", Initiator::Page }, 43123));
    auto openings = wait_for_openings(OpenerLimit::per_window + 1);
    EXPECT_EQ(openings.size(), OpenerLimit::per_window + 1);

    auto lines = log.lines();
    std::size_t const refused_later = 10 - OpenerLimit::per_window;
    ASSERT_EQ(lines.size(), 1u + OpenerLimit::per_window + 2 + 1 + 1) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].ends_with("link: refused to navigate the window to https://example.com - the user did not ask for it"))
        << lines[0];
    EXPECT_TRUE(lines[OpenerLimit::per_window + 1].ends_with(
        "link: refused to open https://example.org in the browser - too many links in a short time"))
        << lines[OpenerLimit::per_window + 1];
    EXPECT_EQ(log.matching("too many links").size(), 1u) << "refused " << refused_later << " times, one line";
    EXPECT_TRUE(lines[OpenerLimit::per_window + 2].ends_with("link: refused to navigate the window to mailto:"))
        << lines[OpenerLimit::per_window + 2];
    EXPECT_TRUE(lines.back().ends_with("link: refused to navigate the window to https://example.com - the user did not "
                                       "ask for it (49 more refused before, not logged)")) << lines.back();
}

TEST_F(Links, OnlyTheUserStartsADownloadUnderACleanName)
{
    LinkRouter router;
    testing::LogCapture log;
    EXPECT_EQ(router.on_download({ "blob:http://127.0.0.1:43123/1", "../../.bashrc", Initiator::Page }), std::nullopt);
    EXPECT_EQ(router.on_download({ "http://127.0.0.1:43123/f", "precious.txt", Initiator::Shell }), std::nullopt);
    ASSERT_EQ(log.lines().size(), 1u); // the second within the same moment is only counted
    EXPECT_TRUE(log.lines()[0].ends_with(
        "[tovrek_lib::links][WARN] link: refused to save a file from blob: - the user did not ask for it"))
        << log.lines()[0];
    EXPECT_EQ(router.on_download({ "blob:http://127.0.0.1:43123/1", "../../.bashrc", Initiator::User }), "bashrc");
}

TEST(DownloadNames, OnlyTheLastPartOfAPathAndNothingHiddenOrOdd)
{
    std::string const long_name = std::string(300, 'a') + ".png";
    std::string const accented = std::string(254, 'a') + "\xC3\xA9"; // the é would end at byte 256
    std::vector<std::pair<std::string, std::string>> const cases = {
        { "image.png", "image.png" },
        { "../../etc/passwd", "passwd" },
        { "/home/user/.config/autostart/x.desktop", "x.desktop" },
        { "..\\..\\Windows\\win.ini", "win.ini" },
        { ".bashrc", "bashrc" },
        { "...", "download" },
        { "..", "download" },
        { "", "download" },
        { "dir/", "download" },
        { "  spaced name.txt  ", "spaced name.txt" },
        { "trailing dot.", "trailing dot" },
        { "new\nline\r.txt", "newline.txt" },
        { "tab\there\x7f.txt", "tabhere.txt" },
        { "bad\xFFutf8.txt", "bad\xEF\xBF\xBDutf8.txt" },
        { "Fotografía 1.jpg", "Fotografía 1.jpg" },
        { "invoice\u202Egnp.exe", "invoicegnp.exe" },                     // right-to-left override
        { "a\u2066b\u2069\u200Fc\u061C.txt", "abc.txt" },                // isolates and marks
        { "zero\u200Bwidth\uFEFF\u00AD.txt", "zerowidth.txt" },         // invisible characters
        { "c1\u0085\u009B.txt", "c1.txt" },                              // controls past ASCII
        { "tag\U000E0041.txt", "tag.txt" },                               // a tag character, four bytes
        { "\u202E.txt", "txt" },
        { "עברית.txt", "עברית.txt" },                                      // right-to-left text itself stays
        { long_name, std::string(255, 'a') },
        { accented, std::string(254, 'a') },
    };
    for (auto const& [suggested, expected] : cases) {
        SCOPED_TRACE(suggested);
        EXPECT_EQ(download_file_name(suggested), expected);
    }
}

TEST_F(Links, LogLinesNameOnlySchemeAndHost)
{
    ManualClock clock; // a slow page: each refusal comes after the last one's quiet period
    LinkRouter router([&] {
        clock.advance(tovrek::framework::LogThrottle::quiet_period);
        return *clock.now;
    });
    testing::LogCapture log;
    std::string const web = "https://alice:s3cret@shop.example.com:8443/orders/77?token=s3cret#s3cret";
    EXPECT_FALSE(router.on_navigation({ web, Initiator::User }, 43123));
    router.on_new_window({ web, Initiator::User });
    EXPECT_FALSE(router.on_navigation({ "ftp://alice:s3cret@files.example.com:2121/s3cret?s3cret", Initiator::User }, 43123));
    router.on_new_window({ "ssh://alice:s3cret@git.example.com:2222/s3cret", Initiator::User });
    open_in_browser("mailto:alice@s3cret.example.com?subject=s3cret");
    EXPECT_FALSE(router.on_navigation({ web, Initiator::Page }, 43123));

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[0].ends_with("] link: opened https://shop.example.com in the default browser")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] link: opened https://shop.example.com in the default browser")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] link: refused to navigate the window to ftp://files.example.com")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("] link: refused a new window for ssh://git.example.com")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with("] link: refused to open mailto: - only web addresses go to the browser"))
        << lines[4];
    for (auto const& line : lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("alice"), std::string::npos) << line;
        EXPECT_EQ(line.find("8443"), std::string::npos) << line;
    }

    // The browser gets the whole address all the same.
    auto openings = wait_for_openings(2);
    ASSERT_EQ(openings.size(), 2u);
    for (auto const& opening : openings)
        EXPECT_EQ(opening.value("arg"), web);
}

TEST_F(Links, NewWindowOpensWebAddressesTheUserClickedAndRefusesTheRest)
{
    ManualClock clock;
    LinkRouter router([&] {
        clock.advance(tovrek::framework::LogThrottle::quiet_period);
        return *clock.now;
    });
    testing::LogCapture log;
    router.on_new_window({ "https://example.com/docs", Initiator::User });
    router.on_new_window({ "file:///tmp/report.pdf", Initiator::User });
    router.on_new_window({ "about:blank", Initiator::User });
    router.on_new_window({ "https://example.org/popup", Initiator::Page });

    EXPECT_TRUE(ends_with_line(log.lines(), "[tovrek_lib::links][INFO] link: opened https://example.com in the default browser"));
    EXPECT_TRUE(ends_with_line(log.lines(), "[tovrek_lib::links][WARN] link: refused a new window for file:"));
    EXPECT_TRUE(ends_with_line(log.lines(), "[tovrek_lib::links][WARN] link: refused a new window for about:"));
    EXPECT_TRUE(ends_with_line(log.lines(),
        "[tovrek_lib::links][WARN] link: refused a new window for https://example.org - the user did not ask for it"));
    EXPECT_EQ(log.lines().size(), 4u);

    auto openings = wait_for_openings(1);
    ASSERT_EQ(openings.size(), 1u);
    EXPECT_EQ(openings[0].value("arg"), "https://example.com/docs");
}

TEST_F(Links, OpenerStartsCleanAndIsReaped)
{
    // A descriptor opened without close-on-exec, a blocked and an ignored signal: none may reach the opener.
    fs::path leak = m_records.string() + "-leak-marker";
    int fd = ::open(leak.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    auto old_handler = std::signal(SIGUSR2, SIG_IGN);

    testing::LogCapture log;
    open_in_browser("https://example.com/");

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    std::signal(SIGUSR2, old_handler);
    ::close(fd);
    fs::remove(leak);

    auto openings = wait_for_openings(1);
    ASSERT_EQ(openings.size(), 1u);
    auto const& opening = openings[0];
    EXPECT_EQ(opening.value("stdin"), "/dev/null");
    EXPECT_EQ(opening.value("stdout"), "/dev/null");
    EXPECT_EQ(opening.value("stderr"), "/dev/null");
    for (auto const& target : opening.values("fd"))
        EXPECT_EQ(target.find("leak-marker"), std::string::npos) << "inherited " << target;
    EXPECT_EQ(opening.mask("SigBlk") & (1ull << (SIGUSR1 - 1)), 0u);
    EXPECT_EQ(opening.mask("SigIgn") & (1ull << (SIGUSR2 - 1)), 0u);

    // The opener thread reaps it: the process disappears instead of staying a zombie.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(opening.pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(opening.pid, 0), -1) << "opener " << opening.pid << " was not reaped";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(Links, MissingOpenerIsAnErrorAndTheWindowStays)
{
    testing::LogCapture log;
    use_opener(m_records / "no-such-opener");
    LinkRouter router;
    EXPECT_FALSE(router.on_navigation({ "https://example.com/a?b=c", Initiator::User }, 43123));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "[tovrek_lib::links][ERROR] link: could not open https://example.com in the browser: No such file or directory"))
        << lines[0];

    // A file that is there but cannot be run fails the same way, with the system's reason.
    fs::path not_runnable = m_records / "not-runnable";
    std::ofstream(not_runnable) << "#!/bin/sh\n";
    use_opener(not_runnable);
    open_in_browser("https://example.com/");
    lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("link: could not open https://example.com in the browser: Permission denied"))
        << lines[1];
}

TEST(LinkParts, IsWebAndOrigin)
{
    EXPECT_TRUE(is_web("https://example.com"));
    EXPECT_TRUE(is_web("HTTP://Example.com:8080/x"));
    EXPECT_FALSE(is_web("ftp://example.com/"));
    EXPECT_FALSE(is_web("file:///etc/hosts"));
    EXPECT_FALSE(is_web("http://"));
    EXPECT_FALSE(is_web("https:example.com"));
    EXPECT_FALSE(is_web("mailto:someone@example.com"));

    EXPECT_EQ(origin("https://user:pw@example.com:8443/path?q#f"), "https://example.com");
    EXPECT_EQ(origin("http://[::1]:8080/"), "http://[::1]");
    EXPECT_EQ(origin("TOVREK://localhost/index.html"), "tovrek://localhost");
    EXPECT_EQ(origin("file:///etc/hosts"), "file:");
    EXPECT_EQ(origin("About:Blank"), "about:");
    EXPECT_EQ(origin("blob:https://example.com/123"), "blob:");
    EXPECT_EQ(origin(""), "unknown:");
    EXPECT_EQ(origin("://example.com"), "unknown:");
}

}
}
