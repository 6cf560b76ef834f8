/*
 * Sends named commands through dispatch_command against a fake platform and checks the reply, the
 * log and what the platform was asked to do. A known name is answered at once, either with a null
 * result or with a promise to answer later; other names get no reply. Restart requests take the
 * later path, where RestartCall keeps the first reply and waits for the second through a promise
 * and its future.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "BundleTree.h"
#include "EngineTestBundle.h"
#include "LogCapture.h"
#include "MinisignTool.h"
#include "ShellTestSupport.h"
#include "lib/Commands.h"

using namespace tovrek;
using namespace tovrek::testing;

namespace {

framework::CommandCall call(std::string name)
{
    framework::CommandCall call;
    call.name = std::move(name);
    call.window = "main";
    call.origin = "http://127.0.0.1:5599";
    call.args = { { "anything", "the page sends is not read" } };
    return call;
}

// A missing reply, a rejection and a later answer each give false; the optional is tested first
// because reading an empty one is undefined.
bool resolved_with_null(std::optional<framework::CommandReply> const& reply)
{
    return reply && reply->kind == framework::CommandReply::Kind::Resolve && reply->value.is_null();
}

// A restart request: it answers "later" at once, and its answer arrives afterwards from its own thread.
class RestartCall {
public:
    explicit RestartCall(Shell& shell)
    {
        auto c = call("tovrek_restart_to_update");
        // The callback holds its own share of the promise, so an answer arriving after this object
        // is gone still has somewhere to go. The promise takes one value: a second answer would
        // throw from set_value.
        c.settle_later = [promise = m_promise](framework::CommandReply reply) { promise->set_value(std::move(reply)); };
        m_future = m_promise->get_future();
        m_first = dispatch_command(shell.app, c);
    }

    std::optional<framework::CommandReply> const& first() const { return m_first; }

    // The answer given later; nothing when none came within the limit.
    std::optional<framework::CommandReply> answer(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // The object's own share keeps the promise alive, so a callback dropped unanswered ends in
        // this timeout rather than in a broken-promise exception.
        if (m_future.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        // get() leaves the future without a state, so an answer can be fetched once; after a
        // timeout, asking again is fine.
        return m_future.get();
    }

private:
    std::shared_ptr<std::promise<framework::CommandReply>> m_promise = std::make_shared<std::promise<framework::CommandReply>>();
    std::future<framework::CommandReply> m_future;
    std::optional<framework::CommandReply> m_first;
};

}

TEST(Commands, PrintWindowAlwaysResolvesWithNullAndLogsWhatWentWrong)
{
    struct Case {
        char const* name;
        bool window;
        std::optional<std::string> print_error;
        // Counts attempts: a panel that fails to open still counts as one, while without a main
        // window the platform is not asked.
        int prints;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases {
        { "the panel opens", true, std::nullopt, 1, {} },
        { "no main window", false, std::nullopt, 0, { "[tovrek_lib][ERROR] print: there is no main window to print" } },
        { "the panel cannot open", true, "no print backend", 1,
            { "[tovrek_lib][ERROR] print: the print panel did not open: no print backend" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the shell, so it is destroyed after it and can still take lines logged
        // while the shell closes down.
        LogCapture log;
        Shell shell;
        if (c.window)
            shell.platform->add_window("main");
        shell.platform->print_error = c.print_error;
        EXPECT_TRUE(resolved_with_null(dispatch_command(shell.app, call("print_window"))));
        EXPECT_EQ(shell.platform->prints(), c.prints);
        EXPECT_EQ(untimed(log.lines()), c.lines);
    }
}

TEST(Commands, OnlyTheExactNamesAreTheShells)
{
    Shell shell;
    shell.platform->add_window("main");
    // Near misses in case, spaces, line ends and wording get an empty optional, not a rejection.
    for (std::string name : { "", "Print_window", "print_window ", " print_window", "print_window\n", "tovrek_check_updates",
             "tovrek_restart", "plugin:updater|check", "close" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dispatch_command(shell.app, call(name)));
    }
    // The length 13 takes the name's 12 characters plus a NUL; a comparison that stopped at the
    // NUL would match by mistake.
    EXPECT_FALSE(dispatch_command(shell.app, call(std::string("print_window\0", 13))));
    EXPECT_EQ(shell.platform->prints(), 0);
    EXPECT_TRUE(shell.platform->scripts().empty());
}

TEST(Commands, CheckForUpdatesResolvesAtOnceAndTheCheckRunsBehindIt)
{
    Shell shell;
    shell.platform->add_window("main");
    EXPECT_TRUE(resolved_with_null(dispatch_command(shell.app, call("tovrek_check_update"))));
    // This platform has no updater, so the check ends unreachable, and the page is told.
    ASSERT_TRUE(shell.platform->wait_until([](FakePlatform& p) { return p.script_count_locked() >= 1; }));
    EXPECT_TRUE(shell.platform->scripts()[0].starts_with("window.__tovrekUpdate = "));
    EXPECT_TRUE(shell.threads_done());
}

TEST(Commands, ARefusedRestartRejectsWithItsTextAsAJsonString)
{
    {
        SCOPED_TRACE("no update");
        Shell shell;
        RestartCall restart(shell);
        ASSERT_TRUE(restart.first());
        EXPECT_EQ(restart.first()->kind, framework::CommandReply::Kind::Later);
        auto reply = restart.answer();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, framework::CommandReply::Kind::Reject);
        EXPECT_EQ(reply->value, nlohmann::json("No update is ready."));
    }
    {
        SCOPED_TRACE("an image generating");
        Shell shell;
        EngineDouble engine;
        engine.jobs(1, 0);
        // The port stored here is what leads the shell to the double; the child beside it is
        // merely default-constructed.
        shell.sidecar->store(EngineChild {}, engine.port());
        RestartCall restart(shell);
        ASSERT_TRUE(restart.first());
        EXPECT_EQ(restart.first()->kind, framework::CommandReply::Kind::Later);
        auto reply = restart.answer();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->kind, framework::CommandReply::Kind::Reject);
        ASSERT_TRUE(reply->value.is_string());
        EXPECT_EQ(reply->value.get<std::string>(), "An image is still generating. Restart when it has finished.");
        EXPECT_EQ(shell.platform->restarts(), 0);
    }
}

TEST(Commands, ARestartThatGoesAheadNeverSettles)
{
    Shell shell;
    TemporaryFolder folder;
    auto bundle = folder / "Tovrek";
    make_bundle(bundle, "2.6.0");
    framework::UpdaterSettings settings;
    settings.current_version = "2.6.0";
    settings.bundle_dir = bundle;
    settings.identifier = bundle_identifier;
    settings.target = "linux";
    settings.arch = "x86_64";
    // The install checks the signature again over what it unpacks: a release signed as it would be.
    tovrek::testing::MinisignKeyPair keys(folder.path(), "release");
    settings.pubkey = keys.public_key_base64();
    auto archive = release_archive_of("2.7.0");
    auto archive_file = folder / ".Tovrek.release-2.7.0/ready";
    std::filesystem::create_directory(archive_file.parent_path());
    write_bytes(archive_file, archive.data(), archive.size());
    // The signature is made from the file on disk, so the archive has to be written first.
    auto signature = tovrek::testing::base64(keys.sign(archive_file, "Tovrek 2.7.0 linux-x86_64 t.tar.gz"));
    {
        // The lock ends with this inner block, before the restart is requested, so the restart
        // does not find it held.
        std::lock_guard lock(shell.updates->pending_mutex);
        // The download host lies under the reserved invalid domain, which does not resolve, so the
        // install has to work from archive_file.
        shell.updates->pending = updater::Pending { framework::Update(settings, "2.7.0", nlohmann::json::object(),
                                                        "https://updates.invalid/t.tar.gz", signature, "linux-x86_64"),
            "2.7.0", archive_file };
    }

    RestartCall restart(shell);
    ASSERT_TRUE(restart.first());
    EXPECT_EQ(restart.first()->kind, framework::CommandReply::Kind::Later);
    ASSERT_TRUE(until_true([&] { return shell.platform->restarts() == 1; }));
    // With the threads done, no late answer can follow, so the zero limit below is enough to show
    // that the request was left unsettled. The restart count is read again to catch a second
    // restart.
    ASSERT_TRUE(shell.threads_done());
    EXPECT_FALSE(restart.answer(std::chrono::milliseconds(0)));
    EXPECT_EQ(shell.platform->restarts(), 1);
    EXPECT_EQ(read_file(bundle / "bin" / "tovrek"), version_shell("2.7.0"));
}
