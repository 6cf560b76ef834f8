#include "Release.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Command.h"

namespace tovrek::e2e {

namespace fs = std::filesystem;
using testing::HttpTestServer;

namespace {

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

HttpTestServer::Route no_content()
{
    HttpTestServer::Route route;
    route.status = 204;
    route.reason = "No Content";
    return route;
}

}

std::string check_path(std::string const& version)
{
    return "/api/v1/updates/linux/universal/" + version;
}

std::string runtime_launcher()
{
    return "#!/bin/sh\nexec " + fs::canonical("/usr/bin/node").string() + " \"$@\"\n";
}

Release Release::make(fs::path const& folder, fs::path const& engine_script, std::optional<fs::path> const& assets,
    std::optional<std::string> const& shell_wrapper, ReleaseBuild const& build)
{
    auto stage = folder / "stage/Tovrek";
    fs::create_directories(stage / "bin");
    fs::create_directories(stage / "lib/tovrek/resources/app");
    // Without its debug sections: the same build, and an archive a fraction of the size.
    auto shell = stage / (shell_wrapper ? "bin/tovrek-real" : "bin/tovrek");
    if (testing::run_command({ "strip", "--strip-debug", "-o", shell.string(), build.shell.string() }) != 0)
        throw std::runtime_error("strip failed");
    auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
        | fs::perms::others_exec;
    if (shell_wrapper) {
        std::ofstream(stage / "bin/tovrek") << *shell_wrapper;
        fs::permissions(stage / "bin/tovrek", executable);
    }
    // The machine's Node.js (about 100 MB here) would dominate packing, download and unpacking; the release
    // carries a launcher for it instead of a copy.
    auto node = stage / "lib/tovrek/resources/node";
    std::ofstream(node) << runtime_launcher();
    fs::permissions(node, executable);
    fs::copy_file(engine_script, stage / "lib/tovrek/resources/app/server.js");
    if (assets) {
        fs::create_directories(stage / "lib/tovrek/resources/app/static");
        fs::copy_file(*assets, stage / "lib/tovrek/resources/app/static/assets.bin");
    }

    auto out = folder / "out";
    int status = testing::run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), next_version,
        "--key", (fs::path(TOVREK_E2E_KEY_DIR) / "update.key").string(), "--url-base", build.url_base,
        "--out", out.string(), "--build-dir", (folder / "work").string(), "--bundle", stage.string(),
        // Objects as fast as zstd packs them: the shell under test may be a sanitizer build, many times larger.
        "--objects-level", "1" });
    if (status != 0)
        throw std::runtime_error("scripts/release failed");

    // The path part of the URL base, where the server answers for the release's files.
    auto origin_end = build.url_base.find('/', build.url_base.find("://") + 3);
    auto base_path = origin_end == std::string::npos ? std::string() : build.url_base.substr(origin_end);
    Release release;
    release.out = out;
    release.binary = stage / "bin/tovrek";
    std::string name = "Tovrek-" + next_version + "-linux-x86_64.tar.gz";
    release.archive = out / name;
    release.archive_path = base_path + "/" + name;
    release.manifest = read_text(out / "manifest.json");
    std::string index_name = "Tovrek-" + next_version + "-linux-x86_64.index.json";
    release.index = out / index_name;
    release.index_path = base_path + "/" + index_name;
    release.objects = folder / "objects";
    release.statement = out / "statements/linux-x86_64-stable.minisig";
    return release;
}

void serve(HttpTestServer& server, Release const& release)
{
    HttpTestServer::Route manifest;
    manifest.body = release.manifest;
    manifest.headers = { "Content-Type: application/json" };
    server.route(check_path(current_version), manifest);
    HttpTestServer::Route archive;
    archive.body_file = release.archive;
    server.route(release.archive_path, archive);
    server.route(check_path(next_version), no_content());
    serve_statement(server, release.statement);
}

std::string statement_path()
{
    return "/api/v1/updates/linux/universal/statements/linux-x86_64-stable.minisig";
}

void sign_statement(fs::path const& statement, std::vector<std::string> const& options)
{
    std::vector<std::string> command { (fs::path(TOVREK_SOURCE_DIR) / "scripts/release-statement").string(),
        statement.string(), "--key", (fs::path(TOVREK_E2E_KEY_DIR) / "update.key").string() };
    command.insert(command.end(), options.begin(), options.end());
    if (testing::run_command(command) != 0)
        throw std::runtime_error("scripts/release-statement failed");
}

void serve_statement(HttpTestServer& server, fs::path const& statement)
{
    HttpTestServer::Route route;
    route.body = read_text(statement);
    server.route(statement_path(), route);
}

void vouch(HttpTestServer& server, fs::path const& folder, std::string const& answer)
{
    auto manifest = folder / "vouched-manifest.json";
    auto document = nlohmann::json::parse(answer, nullptr, false);
    bool names_version = document.is_object() && document.contains("version") && document["version"].is_string();
    std::ofstream(manifest, std::ios::binary) << (names_version ? answer : nlohmann::json({ { "version", current_version } }).dump());
    auto statement = folder / "vouched.minisig";
    fs::remove(statement); // a fresh one, not a re-signing
    sign_statement(statement, { "--manifest", manifest.string() });
    serve_statement(server, statement);
}
void serve_index(HttpTestServer& server, Release const& release)
{
    HttpTestServer::Route index;
    index.body_file = release.index;
    server.route(release.index_path, index);
    for (auto const& object : fs::directory_iterator(release.objects)) {
        HttpTestServer::Route route;
        route.body_file = object.path();
        server.route("/objects/" + object.path().filename().string(), route);
    }
}

void describe(TestBundle const& bundle)
{
    auto script = fs::path(TOVREK_SOURCE_DIR) / "scripts/describe-bundle";
    if (testing::run_command({ script.string(), bundle.bundle().string(), current_version }) != 0)
        throw std::runtime_error("scripts/describe-bundle failed");
}

void serve_nothing_newer(HttpTestServer& server, fs::path const& folder)
{
    server.route(check_path(current_version), no_content());
    server.route(check_path(next_version), no_content());
    vouch(server, folder, "");
}

}
