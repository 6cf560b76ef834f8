#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <pthread.h>

#include <gtest/gtest.h>

#include "framework/Embedded.h"
#include "lib/Run.h"
#include "lib/Sidecar.h"
#include "lib/StartFailure.h"
#include "lib/StartupStage.h"
#include "updater/Updates.h"

using namespace tovrek;

// run() writes its log file into the state folder: this program's is one of the build folder's, the same in the
// death tests' child processes, never the user's own.
namespace {
std::filesystem::path const state_home = std::filesystem::path(TOVREK_BINARY_DIR) / "test-state";
// Exists for its side effect: the variable is set during static initialization, before any test
// can call run(). Objects in one source file are initialized in order, so state_home is ready by
// then.
[[maybe_unused]] bool const state_home_set = setenv("XDG_STATE_HOME", state_home.c_str(), 1) == 0;
}

// This program's compiled-in data: a small valid configuration, or a malformed one when a test asks for it.
namespace {
std::atomic<bool> malformed_config { false };
// Filled by config_json() with the stack size of the thread that calls it, and printed by the back
// end in the second test; 0 means that it was never measured.
std::atomic<std::size_t> context_thread_stack { 0 };
std::uint8_t const icon[32 * 32 * 4] = {};
}

namespace tovrek::embedded {

std::string_view config_json()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        std::size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        context_thread_stack = size;
        pthread_attr_destroy(&attributes);
    }
    if (malformed_config)
        return R"({"productName": "Tovrek", "version": )";
    return R"({"productName": "Tovrek", "version": "2.6.0", "windows": [{"label": "main", "create": false}]})";
}
std::string_view permissions_json() { return R"({"permissions": {}, "grants": []})"; }
std::string_view index_html() { return "<!doctype html><title>start</title>"; }
std::span<std::uint8_t const> window_icon() { return icon; }
std::string_view url_opener() { return "/bin/true"; }
std::string_view update_ca_file() { return {}; }

}

namespace {

// A platform whose loop returns at once with the given code.
class LoopThatReturns final : public framework::Platform {
public:
    explicit LoopThatReturns(int code, framework::Config config)
        : m_code(code)
        , m_config(std::move(config))
    {
    }
    int run() override { return m_code; }
    framework::Config const& config() const override { return m_config; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override { return std::unexpected(std::string("none")); }
    bool post(std::function<void()>) override { return false; }
    void exit(int) override { }
    void restart() override { }
    std::expected<void, std::string> create_window(framework::WindowConfig const&, framework::WindowHooks) override { return {}; }
    bool has_window(std::string_view) const override { return false; }
    std::expected<void, std::string> navigate(std::string_view, std::string) override { return {}; }
    std::expected<void, std::string> reload(std::string_view) override { return {}; }
    std::expected<void, std::string> eval(std::string_view, std::string) override { return {}; }
    std::expected<void, std::string> print(std::string_view) override { return {}; }
    std::expected<void, std::string> emit(std::string_view, nlohmann::json) override { return {}; }
    void show_message(framework::MessageDialog, std::function<void(framework::DialogAnswer)>) override { }
    std::expected<framework::Updater, std::string> make_updater() const override { return std::unexpected(std::string("none")); }
    std::shared_ptr<framework::Network> network() const override { return nullptr; }
    std::string page_origin(std::string_view) const override { return {}; }

private:
    int m_code;
    framework::Config m_config;
};

}

TEST(Run, AFailureBeforeTheLoopEndsTheProcessWith101AndOneLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto never_built = [](framework::Context, framework::Hooks, std::shared_ptr<framework::ManagedState const>)
        -> std::expected<std::shared_ptr<framework::Platform>, std::string> {
        std::fputs("the backend was asked to build\n", stderr);
        return std::unexpected(std::string("no display"));
    };

    EXPECT_EXIT({
        malformed_config = true;
        run(never_built);
    }, ::testing::ExitedWithCode(101), "^the built-in context failed while it was being created: the configuration is malformed: [^\n]*\n$");

    // As main does: the log is set up before run.
    EXPECT_EXIT({
        log::init();
        run(never_built);
    }, ::testing::ExitedWithCode(101),
        "^the backend was asked to build\nTovrek could not start: no display\n$");

    // The same line is in the log file, the one place a start from the desktop can be read about afterwards.
    std::ifstream log_file(state_home / "tovrek/tovrek.log");
    std::string line, last;
    while (std::getline(log_file, line))
        last = line;
    EXPECT_TRUE(last.ends_with("[tovrek_lib][ERROR] Tovrek could not start: no display")) << last;
}

TEST(Run, TheApplicationIsAssembledAndRunsWithItsLoopsExitCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto backend = [](framework::Context context, framework::Hooks hooks, std::shared_ptr<framework::ManagedState const> state)
        -> std::expected<std::shared_ptr<framework::Platform>, std::string> {
        // What run() hands the back end, told on standard error for the parent to check.
        bool hooks_set = hooks.launch && hooks.setup && hooks.exit_requested && hooks.exit && hooks.close_requested
            && hooks.page_loaded && hooks.page_ended && hooks.listening && hooks.command;
        auto& sidecar = state->get<Sidecar>();
        auto& updates = state->get<updater::Updates>();
        bool empty = !sidecar.port() && !sidecar.quit_approved && !sidecar.quit_waiting && !updates.pending && !updates.last
            && !updates.checking && !updates.required && !state->get<StartFailure>().failure()
            && !state->get<StartupStage>().window_created && !state->get<StartupStage>().engine_port;
        std::fprintf(stderr, "context %s %s, stack %zu, hooks %s, records %s\n", context.config.product_name.c_str(),
            context.config.version.c_str(), context_thread_stack.load(), hooks_set ? "set" : "missing",
            empty ? "empty" : "not empty");
        return std::make_shared<LoopThatReturns>(7, context.config);
    };
    std::error_code ignored;
    std::filesystem::remove_all(state_home, ignored);
    EXPECT_EXIT({
        log::init();
        run(backend);
    }, ::testing::ExitedWithCode(7),
        "^context Tovrek 2.6.0, stack 8388608, hooks set, records empty\n$");

    // The log file main opens before anything can log; its first line comes from the launch, once this is the one
    // running copy (the end-to-end tests read it).
    EXPECT_TRUE(std::filesystem::is_regular_file(state_home / "tovrek/tovrek.log"));
}
