#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>

#include "AppRun.h"
#include "EnginePage.h"
#include "NginxSite.h"
#include "Release.h"
#include "ScratchDir.h"
#include "UpdateStory.h"

// The update road as users take it: Debian's nginx serving the packaged site over https, with a certificate of the
// authority that only the https test build trusts, and the files published as the docs say.

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::ScratchDir;

namespace {

// The page asks for a check once, and for the restart as soon as an update is ready when it is told to.
std::string update_page(bool restart)
{
    return std::string("<script>const restartWhenReady = ") + (restart ? "true" : "false") + R"(;
        window.addEventListener("tovrek-update", () => {
            const state = window.__tovrekUpdate;
            report("update", JSON.stringify(state));
            if (state.lastCheck === null)
                window.__tovrek.invoke("tovrek_check_update");
            else if (state.ready && restartWhenReady)
                settle("restart", window.__tovrek.invoke("tovrek_restart_to_update"));
        });
    </script>)";
}

// The https build at the running version, in a bundle described as the bundle tooling does.
void use_https_build(TestBundle const& bundle)
{
    fs::copy_file(TOVREK_E2E_HTTPS_APP, bundle.executable(), fs::copy_options::overwrite_existing);
    describe(bundle);
}

ReleaseBuild https_release()
{
    return { TOVREK_E2E_HTTPS_NEXT_APP, site_url_base(next_version) };
}

Certificate loopback_certificate(fs::path const& folder)
{
    return issue_certificate(folder, "127.0.0.1", "IP:127.0.0.1,DNS:localhost", build_authority());
}

// The first report of a page state containing the text.
std::optional<EnginePage::Report> state_report(EnginePage const& page, std::string const& text)
{
    for (auto& report : page.reports())
        if (report.key == "update" && report.value.get<std::string>().find(text) != std::string::npos)
            return report;
    return std::nullopt;
}

std::vector<Access> asked_for(NginxSite const& site, std::string const& target)
{
    std::vector<Access> found;
    for (auto& access : site.accesses())
        if (access.target == target)
            found.push_back(access);
    return found;
}

std::string accesses_text(NginxSite const& site)
{
    std::string text = "nginx saw:\n";
    for (auto& access : site.accesses())
        text += "  " + std::to_string(access.status) + " " + access.target + " range=" + access.range + " if-range="
            + access.if_range + " bytes=" + std::to_string(access.body_bytes) + " etag=" + access.etag + " "
            + access.agent + "\n";
    return text;
}

// The version that installed the release asks again and is answered with the same manifest (the static host
// answers every check so), which it reads as "nothing newer".
void expect_new_version_is_current(TestBundle const& bundle, EnginePage const& page, AppRun const& app,
    NginxSite const& site, Release const& release)
{
    ASSERT_TRUE(eventually([&] { return state_report(page, "\"outcome\":\"current\"").has_value(); }, 90s))
        << "the new version's engine page did not report\n" << story(page, app) << accesses_text(site);
    EXPECT_TRUE(same_bytes(bundle.executable(), release.binary));
    auto checks = asked_for(site, check_path(next_version) + "?channel=stable");
    ASSERT_FALSE(checks.empty()) << accesses_text(site);
    EXPECT_EQ(checks.front().status, 200);
    EXPECT_EQ(checks.front().agent, "Tovrek/" + next_version);
}

}

// The archive road: the check's manifest, the statement and the archive all come from nginx over https, and the
// restarted version is told by the same site that it is current.
TEST(E2eHttps, UpdatesThroughTheArchiveFromNginx)
{
    ScratchDir scratch("tovrek-e2e-https");
    auto release = Release::make(scratch.path() / "release", fixture_engine(), std::nullopt, std::nullopt,
        https_release());
    NginxSite site(scratch.path() / "nginx", { loopback_certificate(scratch.path()), {} });
    site.publish(release);
    TestBundle bundle(fixture_engine());
    use_https_build(bundle);
    EnginePage page(bundle, update_page(true));
    AppRun app(bundle, page.environment());

    expect_new_version_is_current(bundle, page, app, site, release);
    auto checks = asked_for(site, check_path(current_version) + "?channel=stable");
    ASSERT_FALSE(checks.empty()) << accesses_text(site);
    EXPECT_EQ(checks.front().status, 200);
    EXPECT_EQ(checks.front().agent, "Tovrek/" + current_version);
    auto statements = asked_for(site, statement_path());
    ASSERT_FALSE(statements.empty()) << accesses_text(site);
    EXPECT_EQ(statements.front().status, 200);
    auto archive = asked_for(site, release.archive_path);
    ASSERT_EQ(archive.size(), 1u) << accesses_text(site);
    EXPECT_EQ(archive[0].status, 200);
    EXPECT_EQ(archive[0].body_bytes, fs::file_size(release.archive));
    EXPECT_EQ(archive[0].range, "");
    for (auto const& access : site.accesses())
        EXPECT_FALSE(access.target.starts_with("/releases/objects/")) << accesses_text(site);
    EXPECT_EQ(app.count_lines("update " + next_version + ": fetching the full archive"), 1u) << story(page, app);
    EXPECT_EQ(app.count_lines("update " + next_version + " downloaded and verified, waiting for a restart"), 1u);
}

// The changed-files road: the index and only the objects of files that differ, from the site's objects folder;
// never the archive.
TEST(E2eHttps, FetchesOnlyTheChangedFilesFromNginx)
{
    ScratchDir scratch("tovrek-e2e-https");
    // Unchanged content as large as the shell, so that the changed files stay a small share of the release.
    auto assets = scratch.path() / "assets.bin";
    write_noise(assets, std::max<std::uintmax_t>(8 << 20, packed_shell_size(scratch.path(), TOVREK_E2E_HTTPS_NEXT_APP)));
    auto engine = scratch.path() / "server.js";
    std::ofstream(engine) << read_bytes(fixture_engine()) << "\n// the next release's engine\n";
    auto release = Release::make(scratch.path() / "release", engine, assets, std::nullopt, https_release());
    NginxSite site(scratch.path() / "nginx", { loopback_certificate(scratch.path()), {} });
    site.publish(release);
    TestBundle bundle(fixture_engine());
    install_as_released(bundle, assets);
    use_https_build(bundle);
    EnginePage page(bundle, update_page(true));
    AppRun app(bundle, page.environment());

    expect_new_version_is_current(bundle, page, app, site, release);
    EXPECT_EQ(read_bytes(bundle.resources() / "app/server.js"), read_bytes(engine));
    auto objects = objects_by_path(release.index);
    std::set<std::string> expected;
    for (auto const* path : { "bin/tovrek", "lib/tovrek/bundle.json", "lib/tovrek/resources/app/server.js" })
        expected.insert("/releases/objects/" + objects.at(path));
    std::set<std::string> fetched;
    for (auto const& access : site.accesses()) {
        EXPECT_NE(access.target, release.archive_path) << "the archive was downloaded\n" << accesses_text(site);
        if (access.target.starts_with("/releases/objects/")) {
            EXPECT_EQ(access.status, 200) << access.target;
            EXPECT_EQ(access.body_bytes, fs::file_size(release.objects / fs::path(access.target).filename()));
            EXPECT_TRUE(fetched.insert(access.target).second) << access.target << " was asked for twice";
        }
    }
    EXPECT_EQ(fetched, expected) << accesses_text(site);
    auto index = asked_for(site, release.index_path);
    ASSERT_EQ(index.size(), 1u) << accesses_text(site);
    EXPECT_EQ(index[0].status, 200);
    EXPECT_EQ(app.count_lines("the full archive"), 0u) << story(page, app);
}

// A download cut off (the shell killed while nginx sends the archive slowly) continues at the next start from the
// bytes kept: a Range request with nginx's own ETag as If-Range, answered 206 with the rest only. When the archive
// was put on the host again in between (the same bytes with a new time, so a new ETag), nginx answers with the whole
// file, which replaces what was kept.
TEST(E2eHttps, ACutDownloadContinuesWithARangeThatNginxAnswers)
{
    for (bool const published_again : { false, true }) {
        SCOPED_TRACE(published_again ? "the archive published again" : "the same archive");
        ScratchDir scratch("tovrek-e2e-https");
        auto release = Release::make(scratch.path() / "release", fixture_engine(), std::nullopt, std::nullopt,
            https_release());
        // Slow enough that the whole archive (most of a MiB) takes seconds: the test cuts it once part is on disk.
        NginxSite site(scratch.path() / "nginx", { loopback_certificate(scratch.path()), "64k" });
        site.publish(release);
        auto archive_size = fs::file_size(release.archive);
        TestBundle bundle(fixture_engine());
        use_https_build(bundle);
        EnginePage page(bundle, update_page(false));
        auto partial = bundle.root() / (".Tovrek.release-" + next_version) / "download";
        {
            AppRun app(bundle, page.environment());
            ASSERT_TRUE(eventually([&] {
                std::error_code error;
                auto size = fs::file_size(partial, error);
                return !error && size >= 64 * 1024;
            }, 60s)) << "no part of the archive arrived\n" << story(page, app) << accesses_text(site);
            app.signal(SIGKILL);
            ASSERT_TRUE(app.wait_exit());
        }
        auto kept = fs::file_size(partial);
        ASSERT_LT(kept, archive_size) << "the archive arrived whole before the cut";
        auto first = asked_for(site, release.archive_path);
        ASSERT_EQ(first.size(), 1u) << accesses_text(site);
        EXPECT_EQ(first[0].status, 200);
        EXPECT_EQ(first[0].range, "");
        ASSERT_FALSE(first[0].etag.empty());
        if (published_again) {
            auto served = site.root() / release.archive_path.substr(1);
            fs::last_write_time(served, fs::last_write_time(served) + 10s);
        }

        AppRun app(bundle, page.environment());
        ASSERT_TRUE(eventually([&] { return state_report(page, "\"ready\":true").has_value(); }, 60s))
            << "the continued download did not become ready\n" << story(page, app) << accesses_text(site);
        auto asked = asked_for(site, release.archive_path);
        ASSERT_EQ(asked.size(), 2u) << accesses_text(site);
        auto const& second = asked[1];
        // From the first byte that the killed shell had not written, if the file is still the one it has.
        EXPECT_EQ(second.range, "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(second.if_range, first[0].etag);
        if (published_again) {
            EXPECT_EQ(second.status, 200);
            EXPECT_NE(second.etag, first[0].etag);
            EXPECT_EQ(second.body_bytes, archive_size);
        } else {
            EXPECT_EQ(second.status, 206);
            EXPECT_EQ(second.etag, first[0].etag);
            EXPECT_EQ(second.body_bytes, archive_size - kept);
        }
        EXPECT_EQ(app.count_lines("update " + next_version + " downloaded and verified, waiting for a restart"), 1u)
            << story(page, app);
    }
}

// A server whose certificate the build cannot trust is refused before any request reaches it: the check ends
// "unreachable", and the log says why in the TLS library's words.
TEST(E2eHttps, RefusesACertificateItCannotTrust)
{
    ScratchDir scratch("tovrek-e2e-https");
    struct Case {
        char const* what;
        Certificate certificate;
        std::string logged;
    };
    Case const cases[] = {
        { "a certificate for another name",
            issue_certificate(scratch.path(), "updates.invalid", "DNS:updates.invalid", build_authority()),
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'" },
        { "a certificate from an unknown authority",
            issue_certificate(scratch.path(), "127.0.0.1", "IP:127.0.0.1,DNS:localhost",
                make_authority(scratch.path(), "unknown-authority")),
            "SSL certificate problem: unable to get local issuer certificate" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        NginxSite site(scratch.path() / ("nginx-" + each.certificate.pem.stem().string()), { each.certificate, {} });
        TestBundle bundle(fixture_engine());
        use_https_build(bundle);
        EnginePage page(bundle, update_page(false));
        AppRun app(bundle, page.environment());
        ASSERT_TRUE(eventually([&] { return state_report(page, "\"outcome\":\"unreachable\"").has_value(); }, 45s))
            << story(page, app);
        auto line = app.wait_for_line(each.logged, 5s);
        ASSERT_TRUE(line) << story(page, app);
        EXPECT_NE(line->find("[tovrek_lib::updater][WARN] update check did not complete: the update information "
            "could not be fetched: SSL peer certificate or SSH remote key was not OK ("), std::string::npos) << *line;
        EXPECT_TRUE(site.accesses().empty()) << accesses_text(site);
    }
}
