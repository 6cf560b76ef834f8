#include "NginxSite.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Command.h"
#include "Eventually.h"

extern char** environ;

namespace tovrek::e2e {

namespace fs = std::filesystem;

namespace {

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void write_text(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

fs::path packaged_site()
{
    return fs::path(TOVREK_SOURCE_DIR) / "packaging/nginx/tovrek-updates.conf";
}

// The packaged site must keep the lines the test changes, or the test no longer serves what users paste.
void replace_once(std::string& text, std::string const& from, std::string const& to)
{
    auto at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error(packaged_site().string() + " no longer has \"" + from
            + "\", which the https tests change to serve it on loopback");
    text.replace(at, from.size(), to);
}

// The packaged https server with its host's name, port, certificate and folder swapped for the test's. The http
// server that only redirects to https is left out: it needs port 80.
std::string test_site(fs::path const& root, NginxSite::Options const& options)
{
    auto text = read_text(packaged_site());
    auto first = text.find("server {");
    auto second = first == std::string::npos ? first : text.find("server {", first + 1);
    if (second == std::string::npos)
        throw std::runtime_error(packaged_site().string() + " no longer has an http and an https server");
    text.erase(0, second);
    replace_once(text, "listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(TOVREK_E2E_HTTPS_PORT) + " ssl http2;");
    replace_once(text, "    listen [::]:443 ssl http2;\n", "");
    replace_once(text, "/etc/letsencrypt/live/updates.tovrek.app/fullchain.pem", options.certificate.pem.string());
    replace_once(text, "/etc/letsencrypt/live/updates.tovrek.app/privkey.pem", options.certificate.key.string());
    std::string root_line = "root " + root.string() + ";";
    if (!options.whole_file_rate.empty())
        root_line += "\n    limit_rate $tovrek_test_rate;";
    replace_once(text, "root /srv/tovrek-updates;", root_line);
    return text;
}

// The rest of an nginx configuration, every file it writes inside the folder: it runs as whoever runs the test.
std::string main_configuration(fs::path const& folder, NginxSite::Options const& options)
{
    auto in = [&](char const* name) { return (folder / name).string(); };
    std::string rate = options.whole_file_rate.empty() ? "0" : options.whole_file_rate;
    return "daemon off;\n"
           "master_process off;\n"
           "pid " + in("nginx.pid") + ";\n"
           "error_log " + in("error.log") + " info;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "    client_body_temp_path " + in("temp/body") + ";\n"
           "    proxy_temp_path " + in("temp/proxy") + ";\n"
           "    fastcgi_temp_path " + in("temp/fastcgi") + ";\n"
           "    uwsgi_temp_path " + in("temp/uwsgi") + ";\n"
           "    scgi_temp_path " + in("temp/scgi") + ";\n"
           "    log_format tovrek_test escape=none "
           "'$status\t$request_uri\t$http_range\t$http_if_range\t$body_bytes_sent\t$sent_http_etag\t$http_user_agent';\n"
           "    access_log " + in("access.log") + " tovrek_test;\n"
           "    map $http_range $tovrek_test_rate { \"\" " + rate + "; default 0; }\n"
           "    include " + in("site.conf") + ";\n"
           "}\n";
}

bool accepts_connections(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void run_openssl(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "openssl");
    if (testing::run_command(arguments) != 0)
        throw std::runtime_error("openssl could not make a test certificate");
}

std::string field(std::string const& value)
{
    return value == "-" ? std::string() : value;
}

}

Certificate build_authority()
{
    fs::path folder = TOVREK_E2E_AUTHORITY_DIR;
    return { folder / "authority.pem", folder / "authority.key" };
}

Certificate make_authority(fs::path const& folder, std::string const& name)
{
    Certificate authority { folder / (name + ".pem"), folder / (name + ".key") };
    run_openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", authority.key.string(),
        "-out", authority.pem.string() });
    return authority;
}

Certificate issue_certificate(fs::path const& folder, std::string const& name, std::string const& alt_names,
    Certificate const& authority)
{
    auto settings = folder / (name + ".cnf");
    write_text(settings, "[req]\ndistinguished_name = subject\nprompt = no\n[subject]\nCN = " + name
        + "\n[server]\nsubjectAltName = " + alt_names + "\nbasicConstraints = critical,CA:FALSE\n"
        "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n");
    Certificate certificate { folder / (name + ".pem"), folder / (name + ".key") };
    run_openssl({ "req", "-x509", "-config", settings.string(), "-extensions", "server", "-newkey", "ec",
        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-CA", authority.pem.string(),
        "-CAkey", authority.key.string(), "-keyout", certificate.key.string(), "-out", certificate.pem.string() });
    return certificate;
}

std::string site_url_base(std::string const& version)
{
    return "https://127.0.0.1:" + std::to_string(TOVREK_E2E_HTTPS_PORT) + "/releases/" + version;
}

NginxSite::NginxSite(fs::path const& folder, Options const& options)
    : m_folder(folder)
{
    fs::path const nginx = "/usr/sbin/nginx";
    if (!fs::exists(nginx))
        throw std::runtime_error("Debian's nginx is not installed (" + nginx.string()
            + " is missing): the https update tests need it; scripts/setup installs it");
    // Another program on the port would answer in nginx's place.
    if (accepts_connections(TOVREK_E2E_HTTPS_PORT))
        throw std::runtime_error("port " + std::to_string(TOVREK_E2E_HTTPS_PORT)
            + " on 127.0.0.1 is taken by another program; the https update tests need it (TOVREK_E2E_HTTPS_PORT)");
    fs::create_directories(folder / "temp");
    fs::create_directories(root());
    write_text(folder / "site.conf", test_site(root(), options));
    write_text(folder / "nginx.conf", main_configuration(folder, options));

    auto prefix = folder.string() + "/";
    auto configuration = (folder / "nginx.conf").string();
    auto error_log = (folder / "error.log").string();
    std::vector<std::string> arguments { nginx.string(), "-p", prefix, "-c", configuration, "-e", error_log };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto output = (folder / "nginx.out").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&m_pid, nginx.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("nginx could not be started: " + std::string(std::strerror(spawned)));

    bool ended = false;
    bool listening = testing::eventually([&] {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            ended = true;
            return true;
        }
        return accepts_connections(TOVREK_E2E_HTTPS_PORT);
    }, std::chrono::seconds(10));
    if (ended || !listening) {
        if (ended)
            m_pid = -1;
        std::string said = read_text(folder / "nginx.out") + NginxSite::error_log();
        stop();
        throw std::runtime_error("nginx did not start on port " + std::to_string(TOVREK_E2E_HTTPS_PORT) + ":\n" + said);
    }
}

NginxSite::~NginxSite()
{
    stop();
}

void NginxSite::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    bool ended = testing::eventually([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; },
        std::chrono::seconds(10));
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

void NginxSite::publish(Release const& release) const
{
    auto const options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    auto version_folder = root() / "releases" / next_version;
    fs::create_directories(version_folder);
    fs::copy(release.objects, root() / "releases/objects", options);
    for (auto const& entry : fs::directory_iterator(release.out))
        if (entry.path().filename().string().find(".index.json") != std::string::npos)
            fs::copy(entry.path(), version_folder / entry.path().filename(), options);
    for (auto const& entry : fs::directory_iterator(release.out))
        if (entry.path().filename() != "manifest.json")
            fs::copy(entry.path(), version_folder / entry.path().filename(), options);
    fs::create_directories(root() / "latest");
    fs::copy_file(release.out / "manifest.json", root() / "latest/linux.json", fs::copy_options::overwrite_existing);
    fs::copy(release.out / "statements", root() / "statements", options);
}

std::vector<Access> NginxSite::accesses() const
{
    std::vector<Access> accesses;
    std::istringstream lines(read_text(m_folder / "access.log"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '\t');)
            fields.push_back(part);
        if (fields.size() != 7)
            throw std::runtime_error("an access log line not in the test's format: " + line);
        accesses.push_back({ std::stoi(fields[0]), fields[1], field(fields[2]), field(fields[3]),
            std::stoull(fields[4]), field(fields[5]), field(fields[6]) });
    }
    return accesses;
}

std::string NginxSite::error_log() const
{
    return read_text(m_folder / "error.log");
}

}
