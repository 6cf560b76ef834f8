#include <chrono>

#include <gtest/gtest.h>

#include "support/HttpClient.h"
#include "support/LoopbackServer.h"
#include "FreePort.h"

using namespace tovrek;
using namespace tovrek::testing;
using namespace std::chrono_literals;

TEST(HttpClient, EveryStatusIsAResponseWithItsReasonAndBody)
{
    LoopbackServer server([](std::string const& line) -> LoopbackServer::Answer {
        // The space after the path ends the match there, so a longer path such as /moved-on would
        // fall through to the 404.
        if (line.starts_with("GET /moved "))
            return { "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n" };
        if (line.starts_with("GET /final "))
            return { "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone" };
        return { "HTTP/1.1 404 Not Here\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello" };
    });
    HttpRequest request;
    request.url = server.url("/missing");
    request.timeout = 5s;
    auto missing = http_get(request);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->reason, "Not Here");
    EXPECT_EQ(missing->body, "hello");

    // A redirect is an answer of its own unless the request allows it; an https-only request never follows one
    // to plain http.
    request.url = server.url("/moved");
    auto moved = http_get(request);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->status, 302);
    // The last line the server saw is still /moved, which shows that /final was not fetched behind
    // the caller's back.
    EXPECT_EQ(server.request_lines().back(), "GET /moved HTTP/1.1");
    request.redirects = Redirects::https_only;
    auto refused = http_get(request);
    // The relative Location resolves against the server's own plain http address, so following it
    // is refused and the call fails instead of returning the 302.
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(server.request_lines().back(), "GET /moved HTTP/1.1");
}

TEST(HttpClient, BodiesOverTheLimitFail)
{
    std::string const large(5000, 'x');
    LoopbackServer server([&](std::string const& line) -> LoopbackServer::Answer {
        if (line.starts_with("GET /announced "))
            return { "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + large };
        // The limit is inclusive: a body of exactly 1000 bytes passes with max_body at 1000.
        if (line.starts_with("GET /exact "))
            return { "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + large.substr(0, 1000) };
        // No length announced: the limit must hold while the body streams in.
        return { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + large };
    });
    HttpRequest request;
    request.timeout = 5s;
    request.max_body = 1000;
    for (auto path : { "/announced", "/unannounced" }) {
        request.url = server.url(path);
        auto answer = http_get(request);
        ASSERT_FALSE(answer.has_value()) << path;
        EXPECT_EQ(answer.error(), "the answer is longer than 1000 bytes") << path;
    }
    request.url = server.url("/exact");
    auto exact = http_get(request);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->body.size(), 1000u);
}

TEST(HttpClient, TransportFailuresAreErrors)
{
    std::uint16_t closed_port;
    {
        // The server lives only inside this block while its port number outlives it, so the
        // request below goes to a port whose listener has gone.
        LoopbackServer gone([](std::string const&) -> LoopbackServer::Answer { return {}; });
        closed_port = gone.port();
    }
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    request.timeout = 2s;
    auto refused = http_get(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());

    // The time-out covers the whole request: headers and half a body arrive, then nothing.
    LoopbackServer stalling([](std::string const&) -> LoopbackServer::Answer {
        // Only 4 of the 100 announced bytes are sent, so the client cannot take the body as
        // complete and has to wait for more.
        return { "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", true };
    });
    request.url = stalling.url("/");
    request.timeout = 400ms;
    auto started = std::chrono::steady_clock::now();
    auto stalled = http_get(request);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(stalled.has_value());
    // The lower bound shows that the call really waited for its 400 ms limit, with 50 ms of slack,
    // rather than failing early for another reason. The upper bound is loose to allow for a slow
    // machine.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
}

TEST(HttpClient, DirectRequestsBypassTheEnvironmentsProxy)
{
    LoopbackServer server([](std::string const&) -> LoopbackServer::Answer {
        return { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" };
    });
    // A proxy that is not there: a request that used it would fail.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    HttpRequest request;
    request.url = server.url("/");
    request.timeout = 2s;
    // This request has to fail first: it shows the proxy variable is in force, without which the
    // success of the direct request would prove nothing.
    EXPECT_FALSE(http_get(request).has_value());
    request.direct = true;
    auto response = http_get(request);
    // Cleared before the assertion, because a failing ASSERT leaves the test at once and the
    // variable would stay set for later tests in the same process.
    unsetenv("http_proxy");
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body, "ok");
}

// The response's head reaches the caller once, before any body; refusing it ends the transfer before a body byte
// is taken. A response without a body still shows its head.
TEST(HttpClient, TheHeadIsToldOnceBeforeTheBody)
{
    LoopbackServer server([](std::string const& line) -> LoopbackServer::Answer {
        if (line.starts_with("GET /empty "))
            return { "HTTP/1.1 204 No Content\r\nETag: \"none\"\r\n\r\n" };
        return { "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nX-Spaced:   padded value  \r\nContent-Length: 4\r\n\r\ndone" };
    });
    struct Seen {
        int heads = 0;
        long status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        bool body_before_head = false;
    };
    // The callbacks keep a reference to seen, so it must outlive the request; accept is copied and
    // becomes the head callback's answer.
    auto request_for = [&](std::string const& path, Seen& seen, bool accept) {
        HttpRequest request;
        request.url = server.url(path);
        request.timeout = 5s;
        request.on_head = [&seen, accept](long status, auto const& headers) {
            ++seen.heads;
            seen.status = status;
            seen.headers = headers;
            return accept;
        };
        request.on_body = [&seen](std::string_view chunk) {
            // Once set, the flag stays set, so a head that arrives later cannot hide a chunk that
            // came too early.
            seen.body_before_head = seen.body_before_head || seen.heads == 0;
            seen.body.append(chunk);
            return true;
        };
        return request;
    };

    Seen whole;
    auto request = request_for("/final", whole, true);
    ASSERT_TRUE(http_get(request));
    EXPECT_EQ(whole.heads, 1);
    EXPECT_EQ(whole.status, 200);
    // The server sent ETag, so this lower-case lookup also checks that the case of a header's name
    // does not matter.
    EXPECT_EQ(header_value(whole.headers, "etag"), "\"v1\"");
    // The spaces around the value on the wire are gone, while the one inside it is kept.
    EXPECT_EQ(header_value(whole.headers, "x-spaced"), "padded value");
    EXPECT_EQ(whole.body, "done");
    EXPECT_FALSE(whole.body_before_head);

    Seen refused;
    // A new request replaces the old one, so the callbacks now record into refused and leave whole
    // untouched.
    request = request_for("/final", refused, false);
    EXPECT_FALSE(http_get(request));
    EXPECT_EQ(refused.heads, 1);
    EXPECT_EQ(refused.body, "");

    Seen empty;
    request = request_for("/empty", empty, true);
    auto answered = http_get(request);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(empty.heads, 1);
    EXPECT_EQ(empty.status, 204);
    // The headers are also in the returned response, even when a head callback has taken them.
    EXPECT_EQ(header_value(answered->headers, "etag"), "\"none\"");
}

// A request given a proxy goes through it, and each way the proxy itself fails says so, naming it without the
// credentials its URL carries.
TEST(HttpClient, ProxyFailuresSayItWasTheProxy)
{
    LoopbackServer proxy([](std::string const& line) -> LoopbackServer::Answer {
        if (line == "GET http://release-host.test/through HTTP/1.1")
            return { "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied" };
        return { "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                 "Content-Length: 0\r\n\r\n" };
    });
    auto port = std::to_string(proxy.port());
    HttpRequest request;
    request.timeout = 5s;
    request.proxy = "http://someone:secret-word@127.0.0.1:" + port;

    request.url = "http://release-host.test/through";
    auto through = http_get(request);
    ASSERT_TRUE(through.has_value()) << through.error();
    EXPECT_EQ(through->body, "proxied");

    std::uint16_t closed = free_port();
    struct Case {
        std::string url;
        std::string proxy;
        std::string text;
        std::string request_line; // what the proxy saw, when it was reached
    } const cases[] = {
        { "http://release-host.test/refused", request.proxy,
            "the proxy http://127.0.0.1:" + port + " asks for credentials (status 407 Proxy Authentication Required)",
            "GET http://release-host.test/refused HTTP/1.1" },
        { "https://release-host.test/tunnel", request.proxy,
            "the proxy http://127.0.0.1:" + port + " asks for credentials (status 407 Proxy Authentication Required)",
            "CONNECT release-host.test:443 HTTP/1.1" },
        { "http://release-host.test/none", "http://127.0.0.1:" + std::to_string(closed),
            "the proxy http://127.0.0.1:" + std::to_string(closed) + " could not be reached", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto seen = proxy.request_lines().size();
        request.url = c.url;
        request.proxy = c.proxy;
        auto failed = http_get(request);
        ASSERT_FALSE(failed.has_value()) << failed->status;
        EXPECT_TRUE(failed.error().starts_with(c.text)) << failed.error();
        EXPECT_TRUE(failed.error().starts_with(proxy_failure_start));
        EXPECT_EQ(failed.error().find("secret-word"), std::string::npos) << failed.error();
        if (c.request_line.empty())
            EXPECT_EQ(proxy.request_lines().size(), seen);
        else
            EXPECT_EQ(proxy.request_lines().back(), c.request_line);
    }

    // Direct wins over a proxy; a 407 from a server asked directly is an answer like any other.
    request.url = proxy.url("/plain");
    request.direct = true;
    auto plain = http_get(request);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->status, 407);
    EXPECT_EQ(proxy.request_lines().back(), "GET /plain HTTP/1.1");
}
