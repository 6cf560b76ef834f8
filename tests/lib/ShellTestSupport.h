#pragma once

// What the shell's decision tests share: an application on the fake platform with every managed record, and an
// engine double on 127.0.0.1 whose job counts the test sets.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakePlatform.h"
#include "HttpTestServer.h"
#include "lib/Sidecar.h"
#include "lib/StartFailure.h"
#include "lib/StartupStage.h"
#include "updater/Updates.h"

namespace tovrek::testing {

struct Shell {
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<Sidecar> sidecar = std::make_shared<Sidecar>();
    std::shared_ptr<updater::Updates> updates = std::make_shared<updater::Updates>();
    std::shared_ptr<StartFailure> start_failure = std::make_shared<StartFailure>();
    std::shared_ptr<StartupStage> stage = std::make_shared<StartupStage>();
    framework::App app = make_app(platform, sidecar, updates, start_failure, stage);

    // Handles held by threads the shell started: none once this is back to what the fixture itself holds.
    long outside_holders() const { return platform.use_count() - 2; }

    // Waits (bounded) until every thread that held the application handle has let go of it.
    bool threads_done(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

// Polls the condition every 5 ms until it holds or the limit passes; returns whether it held.
template<typename Condition>
bool until_true(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// GET /api/version answers like an engine with these job counts.
class EngineDouble {
public:
    EngineDouble() { jobs(0, 0); }

    void jobs(int processing_image, int follow_on)
    {
        answer("{\"version\":\"1.0.0\",\"pid\":4242,\"jobs\":{\"processingImage\":" + std::to_string(processing_image)
            + ",\"followOn\":" + std::to_string(follow_on)
            + ",\"safeToRestart\":" + (processing_image + follow_on == 0 ? "true" : "false") + "}}");
    }

    void answer(std::string body, int status = 200)
    {
        HttpTestServer::Route route;
        route.status = status;
        route.reason = status < 400 ? "OK" : "Error";
        route.body = std::move(body);
        route.headers.push_back("Content-Type: application/json");
        m_server.route("/api/version", std::move(route));
    }

    std::uint16_t port() const { return m_server.port(); }
    std::size_t request_count() const { return m_server.requests().size(); }

private:
    HttpTestServer m_server;
};

// A route answering 200 with the body.
inline HttpTestServer::Route answer_with(std::string body)
{
    HttpTestServer::Route route;
    route.body = std::move(body);
    return route;
}

// A route answering with a redirect of the given status to the URL.
inline HttpTestServer::Route redirect_to(std::string const& url, int status = 302)
{
    HttpTestServer::Route route;
    route.status = status;
    route.reason = "Moved";
    route.headers.push_back("Location: " + url);
    return route;
}

// Log lines without their leading "[date][time]", which no test can know.
inline std::vector<std::string> untimed(std::vector<std::string> lines)
{
    for (auto& line : lines) {
        if (line.size() >= 22 && line[0] == '[' && line[11] == ']' && line[12] == '[' && line[21] == ']')
            line.erase(0, 22);
    }
    return lines;
}

inline bool Shell::threads_done(std::chrono::milliseconds limit) const
{
    return until_true([&] { return outside_holders() == 0; }, limit);
}

inline std::string quit_script(bool waiting)
{
    return std::string("window.__tovrekQuit = { waiting: ") + (waiting ? "true" : "false")
        + " }; window.dispatchEvent(new CustomEvent('tovrek-quit'));";
}

}
