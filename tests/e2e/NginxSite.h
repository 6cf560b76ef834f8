#pragma once

// Debian's nginx serving the update site as packaging/nginx/tovrek-updates.conf describes it, over https on
// loopback, started by the test in a folder of its own (configuration, pid, logs and temporary files) and stopped
// when the object goes. The site file is the packaged one with only its host-specific lines changed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Release.h"

namespace tovrek::e2e {

// A certificate with its private key, both PEM files.
struct Certificate {
    std::filesystem::path pem;
    std::filesystem::path key;
};

// The authority this build's https test variants trust (made when the build folder was configured).
Certificate build_authority();
// A certificate authority of its own, in the folder: one that no build trusts.
Certificate make_authority(std::filesystem::path const& folder, std::string const& name);
// A server certificate for the subjectAltName given ("IP:127.0.0.1,DNS:localhost"), issued by the authority.
Certificate issue_certificate(std::filesystem::path const& folder, std::string const& name,
    std::string const& alt_names, Certificate const& authority);

// One request as nginx logged it.
struct Access {
    int status = 0;
    std::string target;   // the path with its query
    std::string range;    // the Range header asked with, empty for none
    std::string if_range; // the If-Range header asked with
    std::uint64_t body_bytes = 0;
    std::string etag;     // the ETag nginx answered with
    std::string agent;
};

class NginxSite {
public:
    struct Options {
        Certificate certificate;
        // nginx's limit_rate for requests that ask for a whole file (no Range), such as "256k"; empty for none.
        // A continued download (with Range) is never held back.
        std::string whole_file_rate;
    };

    // Starts nginx on 127.0.0.1:TOVREK_E2E_HTTPS_PORT with the site's root in the folder; fails with what nginx
    // said when it does not start (or is not installed: scripts/setup installs it).
    NginxSite(std::filesystem::path const& folder, Options const& options);
    ~NginxSite();
    NginxSite(NginxSite const&) = delete;
    NginxSite& operator=(NginxSite const&) = delete;

    // The site's root: latest/, statements/ and releases/ as the packaged site serves them.
    std::filesystem::path root() const { return m_folder / "site"; }
    // Puts the release's files where docs/updates.md maps them, in its publishing order: objects, index, archive,
    // manifest, statement.
    void publish(Release const& release) const;

    std::vector<Access> accesses() const;
    // What nginx wrote to its error log, for a failure's message.
    std::string error_log() const;

private:
    void stop();

    std::filesystem::path m_folder;
    pid_t m_pid = -1;
};

// The URL base of a release that the site serves at the documented place, /releases/<version>.
std::string site_url_base(std::string const& version);

}
