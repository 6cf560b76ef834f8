#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "links/Links.h"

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

TEST_F(Links, NavigationStaysOnlyOnOwnPagesAndHandsWebAddressesToTheBrowser)
{
    struct Case {
        std::string url;
        std::optional<std::uint16_t> engine_port;
        bool stays;
        bool opened;
        std::string log; // the whole message of the one line it writes, empty for none
    };
    std::optional<std::uint16_t> const engine = 43123;
    std::vector<Case> const cases = {
        { "http://127.0.0.1:43123/", engine, true, false, "" },
        { "http://127.0.0.1:43123/gallery/12?view=full#top", engine, true, false, "" },
        { "HTTP://127.0.0.1:43123/", engine, true, false, "" },
        { "https://127.0.0.1:43123/", engine, false, true, "link: opened https://127.0.0.1 in the default browser" },
        { "http://127.0.0.1/", engine, false, true, "link: opened http://127.0.0.1 in the default browser" },
        { "http://127.0.0.1:43124/", engine, false, true, "link: opened http://127.0.0.1 in the default browser" },
        { "http://localhost:43123/", engine, false, true, "link: opened http://localhost in the default browser" },
        { "http://127.0.0.1:43123/", std::nullopt, false, true, "link: opened http://127.0.0.1 in the default browser" },
        // The web view writes the default port away, so an engine on it could never be matched by its port.
        { "http://127.0.0.1:80/", 80, false, true, "link: opened http://127.0.0.1 in the default browser" },
        { "about:blank", engine, true, false, "" },
        { "about:srcdoc", std::nullopt, true, false, "" },
        { "blob:http://127.0.0.1:43123/6b1c2a80-5e43-4f7e-9a39-d9f0e1c2b3a4", engine, true, false, "" },
        { "blob:https://example.com/6b1c2a80", engine, true, false, "" },
        { "tovrek://localhost/index.html", engine, true, false, "" },
        { "mailto:someone@example.com", engine, false, false, "link: refused to navigate the window to mailto:" },
        { "file:///etc/passwd", engine, false, false, "link: refused to navigate the window to file:" },
        { "data:text/html,<p>hi</p>", engine, false, false, "link: refused to navigate the window to data:" },
        { "ftp://files.example.com/pub/x", engine, false, false,
            "link: refused to navigate the window to ftp://files.example.com" },
        { "http://", engine, false, false, "link: refused to navigate the window to http:" },
        { "not a url", engine, false, false, "link: refused to navigate the window to unknown:" },
    };

    std::vector<std::string> expected_opened;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.url);
        testing::LogCapture log;
        EXPECT_EQ(on_navigation(test.url, test.engine_port), test.stays);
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
            expected_opened.push_back(test.url);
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

TEST_F(Links, LogLinesNameOnlySchemeAndHost)
{
    testing::LogCapture log;
    std::string const web = "https://alice:s3cret@shop.example.com:8443/orders/77?token=s3cret#s3cret";
    EXPECT_FALSE(on_navigation(web, 43123));
    on_new_window(web);
    EXPECT_FALSE(on_navigation("ftp://alice:s3cret@files.example.com:2121/s3cret?s3cret", 43123));
    on_new_window("ssh://alice:s3cret@git.example.com:2222/s3cret");
    open_in_browser("mailto:alice@s3cret.example.com?subject=s3cret");

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u);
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

TEST_F(Links, NewWindowOpensWebAddressesInTheBrowserAndRefusesTheRest)
{
    testing::LogCapture log;
    on_new_window("https://example.com/docs");
    on_new_window("file:///tmp/report.pdf");
    on_new_window("about:blank");

    EXPECT_TRUE(ends_with_line(log.lines(), "[tovrek_lib::links][INFO] link: opened https://example.com in the default browser"));
    EXPECT_TRUE(ends_with_line(log.lines(), "[tovrek_lib::links][WARN] link: refused a new window for file:"));
    EXPECT_TRUE(ends_with_line(log.lines(), "[tovrek_lib::links][WARN] link: refused a new window for about:"));
    EXPECT_EQ(log.lines().size(), 3u);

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
    EXPECT_FALSE(on_navigation("https://example.com/a?b=c", 43123));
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
