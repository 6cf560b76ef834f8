#pragma once

// A loopback update server offering signed releases, and an application on the fake platform whose updater
// facility talks to it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/sysmacros.h> // before TarWriter.h, which uses makedev
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "BundleTree.h"
#include "Eventually.h"
#include "FakePlatform.h"
#include "FreePort.h"
#include "HttpTestServer.h"
#include "MinisignTool.h"
#include "ReleaseStatementTool.h"
#include "ScratchDir.h"
#include "TarWriter.h"
#include "lib/Sidecar.h"
#include "support/HttpClient.h"
#include "support/Spawn.h"
#include "updater/Updates.h"

namespace tovrek::updater::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string const update_path = "/api/v1/updates/linux/universal/2.6.0";
inline std::string const script_head = "window.__tovrekUpdate = ";
inline std::string const script_tail = "; window.dispatchEvent(new CustomEvent('tovrek-update'));";

using tovrek::testing::eventually;

inline std::uint64_t wall_clock_ms()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
}

// The snapshot text the page should get, for a settled check at `at`; `rest` is the part after "lastCheck".
inline std::string state_text(std::uint64_t at, std::string const& outcome, std::string const& rest)
{
    return R"({"lastCheck":{"at":)" + std::to_string(at) + R"(,"outcome":")" + outcome + R"("},)" + rest + "}";
}

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest()
        : m_keys(m_scratch.path(), "release")
        , m_platform(std::make_shared<testing::FakePlatform>())
        , m_sidecar(std::make_shared<Sidecar>())
        , m_updates(std::make_shared<Updates>())
        , m_app(testing::make_app(m_platform, m_sidecar, m_updates))
    {
        m_platform->add_window("main");
        testing::make_bundle(bundle_dir(), "2.6.0");

        auto& start = m_shared->settings;
        start.endpoints = { m_server.url("/api/v1/updates/{{target}}/universal/{{current_version}}?channel=stable") };
        start.pubkey = m_keys.public_key_base64();
        start.current_version = "2.6.0";
        start.target = "linux";
        start.arch = "x86_64";
        start.bundle_dir = bundle_dir();
        start.identifier = testing::bundle_identifier;
        start.user_agent = "Tovrek/2.6.0";
        start.state_dir = m_scratch / "state";
        start.connect_timeout = 5s;
        // Shared, not `this`: a check thread may outlive a test that fails early.
        m_platform->updater_factory = [shared = m_shared] {
            std::lock_guard lock(shared->mutex);
            return framework::Updater::create(shared->settings);
        };
    }

    // An engine handed to the Sidecar and still running at the end is stopped with it, as the shell does on exit.
    ~UpdateTest() override { m_sidecar->stop(); }

    fs::path bundle_dir() const { return m_scratch / "Tovrek"; }

    framework::UpdaterSettings settings() const
    {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->settings;
    }

    template<typename Change>
    void change_settings(Change change)
    {
        std::lock_guard lock(m_shared->mutex);
        change(m_shared->settings);
    }

    // A release archive: the bundle folder with its executable saying its version.
    std::vector<std::uint8_t> release_archive(std::string const& version)
    {
        return testing::release_archive_of(version);
    }

    // Serves a signed release at /releases/<version>.tar.gz and returns its bytes.
    std::vector<std::uint8_t> publish(std::string const& version)
    {
        auto bytes = release_archive(version);
        auto file = m_scratch / ("Tovrek-" + version + ".tar.gz");
        testing::write_bytes(file, bytes.data(), bytes.size());
        m_signatures[version] = testing::base64(m_keys.sign(file, testing::release_comment(version)));
        testing::HttpTestServer::Route route;
        route.body.assign(bytes.begin(), bytes.end());
        route.headers = { "Content-Type: application/octet-stream" };
        m_server.route(release_path(version), route);
        return bytes;
    }

    // Named as the release tooling names an archive, which its signature names.
    static std::string release_path(std::string const& version)
    {
        return "/releases/Tovrek-" + version + "-linux-x86_64.tar.gz";
    }

    // Makes the update server offer a release with the manifest members given (version, notes...), vouched for
    // by a fresh statement with the members given (minimum_version, rollout...).
    void offer(std::string const& version, nlohmann::json extra = nlohmann::json::object(),
        nlohmann::json statement_extra = nlohmann::json::object())
    {
        std::string plain = version.starts_with('v') ? version.substr(1) : version;
        nlohmann::json manifest = { { "version", version }, { "notes", "Release " + plain },
            { "pub_date", "2026-01-02T03:04:05Z" } };
        manifest["platforms"]["linux-x86_64"] = { { "url", m_server.url(release_path(plain)) },
            { "signature", m_signatures.at(plain) } };
        if (extra.is_object())
            manifest.update(extra);
        testing::HttpTestServer::Route route;
        route.body = manifest.dump();
        route.headers = { "Content-Type: application/json" };
        m_server.route(update_path, route);
        auto statement = testing::release_statement(route.body, plain, ++m_sequence);
        if (statement_extra.is_object())
            statement.update(statement_extra);
        testing::serve_statement(m_server, testing::sign_statement(m_keys, m_scratch.path(), statement));
    }

    // 204, with a fresh statement naming the running version.
    void offer_nothing()
    {
        testing::HttpTestServer::Route route;
        route.status = 204;
        route.reason = "No Content";
        m_server.route(update_path, route);
        testing::serve_statement(m_server, testing::sign_statement(m_keys, m_scratch.path(),
            testing::release_statement("{}", "2.6.0", ++m_sequence)));
    }

    std::size_t requests_for(std::string const& path) const
    {
        std::size_t count = 0;
        for (auto const& request : m_server.requests())
            if (request.target.substr(0, request.target.find('?')) == path)
                ++count;
        return count;
    }

    // The snapshot texts pushed so far, from the scripts the page was given, with or without the reports of how
    // far a download is (those carrying "progress"), whose number depends on the download's pace.
    std::vector<std::string> pushed(bool with_progress = false) const
    {
        std::vector<std::string> texts;
        for (auto const& script : m_platform->scripts()) {
            EXPECT_TRUE(script.starts_with(script_head) && script.ends_with(script_tail)) << script;
            auto text = script.substr(script_head.size(), script.size() - script_head.size() - script_tail.size());
            if (with_progress || !nlohmann::json::parse(text).contains("progress"))
                texts.push_back(std::move(text));
        }
        return texts;
    }

    // The "at" of a pushed snapshot text.
    static std::uint64_t at_of(std::string const& text)
    {
        auto state = nlohmann::json::parse(text);
        return state["lastCheck"]["at"].get<std::uint64_t>();
    }

    bool wait_for_pushes(std::size_t count, std::chrono::milliseconds limit = 20s)
    {
        return m_platform->wait_until([&](auto& platform) { return platform.script_count_locked() >= count; }, limit);
    }

    std::optional<std::string> pending_version()
    {
        std::lock_guard lock(m_updates->pending_mutex);
        if (!m_updates->pending)
            return std::nullopt;
        return m_updates->pending->version;
    }

    testing::ScratchDir m_scratch;
    testing::MinisignKeyPair m_keys;
    testing::HttpTestServer m_server;
    std::map<std::string, std::string> m_signatures;
    std::uint64_t m_sequence = 0; // of the last statement served
    struct SharedSettings {
        std::mutex mutex;
        framework::UpdaterSettings settings; // guarded by mutex
    };
    std::shared_ptr<SharedSettings> m_shared = std::make_shared<SharedSettings>();
    std::shared_ptr<testing::FakePlatform> m_platform;
    std::shared_ptr<Sidecar> m_sidecar;
    std::shared_ptr<Updates> m_updates;
    framework::App m_app;
};

// The fixture engine (a real Node.js process) answering /api/version on a free loopback port, with the jobs it
// reports read from a file the test rewrites.
class FixtureEngine {
public:
    explicit FixtureEngine(fs::path const& folder)
        : m_jobs(folder / "jobs.json")
        , m_record(folder / "engine-record.json")
    {
        set_jobs(0, 0);
        m_port = testing::free_port();
        SpawnRequest request;
        request.program = "/usr/bin/node";
        request.arguments = { "node", TOVREK_SOURCE_DIR "/tests/fixtures/engine/server.js" };
        request.environment = { "PORT=" + std::to_string(m_port), "FIXTURE_JOBS_FILE=" + m_jobs.string(),
            "FIXTURE_RECORD=" + m_record.string() };
        request.working_directory = folder;
        auto spawned = spawn_with_pipes(request);
        if (!spawned)
            throw std::runtime_error("cannot start the fixture engine");
        m_process = std::move(*spawned);

        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!answers() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (!answers())
            throw std::runtime_error("the fixture engine does not answer");
    }

    ~FixtureEngine()
    {
        if (!m_handed_over) {
            ::kill(m_process.pid, SIGKILL);
            int status = 0;
            ::waitpid(m_process.pid, &status, 0);
        }
    }

    FixtureEngine(FixtureEngine const&) = delete;
    FixtureEngine& operator=(FixtureEngine const&) = delete;

    std::uint16_t port() const { return m_port; }

    // Gives the process to the Sidecar, which from then on stops and reaps it.
    void hand_to(Sidecar& sidecar)
    {
        ASSERT_TRUE(sidecar.store(EngineChild { m_process.pid }, m_port));
        m_handed_over = true;
    }

    void set_jobs(int processing_image, int follow_on)
    {
        std::ofstream(m_jobs) << R"({"processingImage":)" << processing_image << R"(,"followOn":)" << follow_on
                              << R"(,"safeToRestart":)" << (processing_image + follow_on == 0 ? "true" : "false") << "}";
    }

    // Whether the process still exists (a reaped process does not).
    bool exists() const { return ::kill(m_process.pid, 0) == 0; }

    // The signals the engine noted, from its record.
    std::vector<std::string> signals() const
    {
        std::ifstream in(m_record);
        auto record = nlohmann::json::parse(in, nullptr, false);
        if (!record.is_object())
            return {};
        return record.value("signals", std::vector<std::string>());
    }

private:
    bool answers() const
    {
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(m_port) + "/api/version";
        request.timeout = 1s;
        auto response = http_get(request);
        return response && response->status == 200;
    }

    fs::path m_jobs;
    fs::path m_record;
    std::uint16_t m_port = 0;
    SpawnedProcess m_process;
    bool m_handed_over = false;
};

}
