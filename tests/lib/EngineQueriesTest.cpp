/*
 * Checks which answers on an engine's port engine_jobs and follow_on_running take as a yes, and
 * which ones wait_for_sidecar takes as a running engine. Some tests launch the fixture engine and
 * change its answer through a file; those that need redirects, request counts or an answer swapped
 * during a wait use HttpTestServer. The silent, redirected and overlong answers put to the queries
 * carry or point to a body that would otherwise say yes, so a no can only come from the rule under
 * test.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "EngineTestBundle.h"
#include "FakePlatform.h"
#include "HttpTestServer.h"
#include "ShellTestSupport.h"
#include "lib/EngineLaunch.h"
#include "lib/EngineQueries.h"
#include "lib/EngineReadiness.h"
#include "lib/Sidecar.h"

using namespace tovrek;
using namespace tovrek::testing;
using namespace std::chrono_literals;

namespace {

// One fixture engine whose /api/version answer is read from a file on every request.
class AnsweringEngine {
public:
    AnsweringEngine()
        : m_environment { { "FIXTURE_VERSION_FILE", answer_file().string() } }
    {
        // Written before the launch, so the engine has an answer for the readiness wait below;
        // "{}" names no jobs, so it claims no work.
        answer(200, "{}");
        m_platform->resource_dir_value = m_bundle.resource_dir();
        auto launched = start_sidecar(make_app(m_platform, m_sidecar));
        if (!launched || !wait_for_sidecar(*launched))
            throw std::runtime_error("the fixture engine did not start");
        port = *launched;
    }
    ~AnsweringEngine() { m_sidecar->stop(); }

    void answer(int status, std::string const& body, bool hang = false)
    {
        nlohmann::json answer { { "status", status }, { "body", body }, { "hang", hang } };
        // Written aside and then renamed within the same folder, which replaces the old file in
        // one step: a request arriving meanwhile finds a whole answer, old or new, never half of
        // one.
        auto temporary = m_bundle.scratch("answer.tmp");
        write_file(temporary, answer.dump());
        std::filesystem::rename(temporary, answer_file());
    }

    std::uint16_t port = 0;

private:
    std::filesystem::path answer_file() const { return m_bundle.scratch("answer.json"); }

    // Must stay above m_environment, whose initialiser calls answer_file() and so needs this
    // bundle's folder; members are built in declaration order.
    EngineBundle m_bundle;
    ScopedEnvironment m_environment;
    std::shared_ptr<FakePlatform> m_platform = std::make_shared<FakePlatform>();
    std::shared_ptr<Sidecar> m_sidecar = std::make_shared<Sidecar>();
};

}

TEST(EngineQueries, OnlyAnIntegerAboveZeroCounts)
{
    struct Case {
        int status;
        std::string body;
        bool image;
        bool follow_on;
    };
    // The two fields are judged apart, and only by JSON type and value: 1.0 and 1e0 are
    // floating-point numbers, so they fail although they equal 1. 18446744073709551615 is the
    // largest unsigned 64-bit value; read as signed it would turn into -1 and wrongly give no. 01
    // and +1 are not valid JSON, which spoils the whole answer. The 201 row shows that success is
    // not limited to status 200.
    std::vector<Case> cases {
        { 200, R"({"jobs":{"processingImage":1,"followOn":0}})", true, false },
        { 200, R"({"jobs":{"processingImage":0,"followOn":2}})", false, true },
        { 200, R"({"version":"1","pid":7,"jobs":{"processingImage":3,"followOn":18446744073709551615,"x":null}})",
            true, true },
        { 200, R"({"jobs":{"processingImage":1.0,"followOn":1e0}})", false, false },
        { 200, R"({"jobs":{"processingImage":-1,"followOn":-0}})", false, false },
        { 200, R"({"jobs":{"processingImage":"1","followOn":true}})", false, false },
        { 200, R"({"jobs":{"processingImage":null,"followOn":[1]}})", false, false },
        { 200, R"({"jobs":{"processingImage":{"n":1},"followOn":0.5}})", false, false },
        { 200, R"({"jobs":{}})", false, false },
        { 200, R"({"jobs":[1,1]})", false, false },
        { 200, R"({"jobs":1})", false, false },
        { 200, R"({"processingImage":1,"followOn":1})", false, false },
        { 200, R"([{"jobs":{"processingImage":1,"followOn":1}}])", false, false },
        { 200, R"("{\"jobs\":{\"processingImage\":1}}")", false, false },
        { 200, R"({"jobs":{"processingImage":1,"followOn":1})", false, false }, // cut short
        { 200, R"({"jobs":{"processingImage":01,"followOn":+1}})", false, false },
        { 200, "", false, false },
        { 200, "not json", false, false },
        { 404, R"({"jobs":{"processingImage":1,"followOn":1}})", false, false },
        { 500, R"({"jobs":{"processingImage":1,"followOn":1}})", false, false },
        { 201, R"({"jobs":{"processingImage":1,"followOn":1}})", true, true },
    };
    AnsweringEngine engine;
    for (auto const& c : cases) {
        engine.answer(c.status, c.body);
        EXPECT_EQ(engine_jobs(engine.port).image, c.image) << c.status << " " << c.body;
        EXPECT_EQ(follow_on_running(engine.port), c.follow_on) << c.status << " " << c.body;
    }
}

TEST(EngineQueries, SilentOrMissingEngineReadsAsNo)
{
    AnsweringEngine engine;
    engine.answer(200, R"({"jobs":{"processingImage":1,"followOn":1}})", true);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine_jobs(engine.port).image);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the query really waited for the silent engine instead of failing
    // at once, the upper one that it gives up by itself.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);

    // Nobody listens on a port that was free a moment ago.
    std::uint16_t free_port = 0;
    {
        EngineBundle bundle;
        auto platform = std::make_shared<FakePlatform>();
        platform->resource_dir_value = bundle.resource_dir();
        auto sidecar = std::make_shared<Sidecar>();
        ScopedEnvironment environment { { "FIXTURE_EXIT_CODE", "0" } };
        free_port = start_sidecar(make_app(platform, sidecar)).value();
        sidecar->stop();
    }
    EXPECT_FALSE(follow_on_running(free_port));
    EXPECT_FALSE(engine_jobs(free_port).image);
}

TEST(EngineQueries, LoopbackRequestsIgnoreTheProxyOfTheEnvironment)
{
    // Started before the proxy variables are set, so neither its launch nor its own readiness wait
    // runs under them.
    AnsweringEngine engine;
    engine.answer(200, R"({"jobs":{"processingImage":1,"followOn":1}})");
    // A proxy that refuses every connection: any request that went through it would read as "no".
    ScopedEnvironment environment { { "http_proxy", "http://127.0.0.1:9" }, { "HTTP_PROXY", "http://127.0.0.1:9" },
        { "ALL_PROXY", "http://127.0.0.1:9" }, { "all_proxy", "http://127.0.0.1:9" } };
    EXPECT_TRUE(engine_jobs(engine.port).image);
    EXPECT_TRUE(follow_on_running(engine.port));
    EXPECT_TRUE(wait_for_sidecar(engine.port).has_value());
}

// A 302 from the engine's port to another loopback server that would say "yes" is not followed: the job counts read
// as no, and readiness takes the redirect itself as the port's own answer; the other server is never asked.
TEST(EngineQueries, RedirectsAreNotFollowed)
{
    HttpTestServer elsewhere;
    elsewhere.route("/api/version", answer_with(R"({"pid":7,"jobs":{"processingImage":1,"followOn":1}})"));
    // Without this control, a no through the redirect would prove nothing. It is itself a request
    // to the other server, so the count to compare with is taken after it.
    ASSERT_TRUE(engine_jobs(elsewhere.port()).image) << "the other server does not say yes";
    auto asked_before = elsewhere.requests().size();

    for (int status : { 301, 302, 303, 307, 308 }) {
        HttpTestServer redirecting;
        redirecting.route("/api/version", redirect_to(elsewhere.url("/api/version"), status));
        EXPECT_FALSE(engine_jobs(redirecting.port()).image) << status;
        EXPECT_FALSE(follow_on_running(redirecting.port())) << status;
        EXPECT_TRUE(wait_for_sidecar(redirecting.port()).has_value()) << status;
        // One request for each of the three calls above: readiness accepted the first redirect
        // without asking again.
        EXPECT_EQ(redirecting.requests().size(), 3u) << status;
    }
    EXPECT_EQ(elsewhere.requests().size(), asked_before);
}

// An answer longer than 64 KiB is no answer, however well it reads; one of exactly 64 KiB is read.
TEST(EngineQueries, AnswersOver64KiBReadAsNo)
{
    auto answer_of_size = [](std::size_t size) {
        std::string const head = R"({"jobs":{"processingImage":1,"followOn":1},"padding":")";
        // The 2 is the closing quote and brace. The head has 54 characters, so a size of 65536
        // takes 65480 x's; a size below 56 would wrap round.
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    AnsweringEngine engine;
    engine.answer(200, answer_of_size(max_engine_answer));
    EXPECT_TRUE(engine_jobs(engine.port).image);
    EXPECT_TRUE(follow_on_running(engine.port));
    engine.answer(200, answer_of_size(max_engine_answer + 1));
    EXPECT_FALSE(engine_jobs(engine.port).image);
    EXPECT_FALSE(follow_on_running(engine.port));
}

// Readiness: a port whose answers are too long is not ready yet; it is once they fit.
TEST(EngineReadiness, AnswersOver64KiBAreNotReady)
{
    HttpTestServer engine;
    engine.route("/api/version", answer_with(std::string(max_engine_answer + 1, ' ')));
    std::optional<std::expected<void, std::string>> ready;
    // The wait blocks until the port is ready, so it needs its own thread while the route changes
    // here. A second request shows that the first overlong answer was refused. That result is only
    // checked after the join, because leaving the test with the thread still joinable would end
    // the program.
    std::thread waiting([&] { ready = wait_for_sidecar(engine.port()); });
    bool asked_twice = until_true([&] { return engine.requests().size() >= 2; });
    engine.route("/api/version", answer_with(std::string(max_engine_answer, ' ')));
    waiting.join();
    EXPECT_TRUE(asked_twice);
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ready->has_value());
    EXPECT_GE(engine.requests().size(), 3u);
}
