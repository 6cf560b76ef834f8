/*
 * Gathers what is known about this run and turns it into one log sentence; gathering does all the
 * reading of files and update state, so the wording depends on nothing but the facts passed in.
 */
#include "lib/StartLine.h"

#include <fstream>

#include "framework/updater/release/BuildTarget.h"
#include "framework/updater/release/BundleDescription.h"
#include "framework/updater/install/BundleSlots.h"
#include "updater/UpdateRecovery.h"

namespace tovrek {

namespace {

// PRETTY_NAME from os-release, without its quotes; empty when the file or the line is missing.
std::string system_name()
{
    // The second path is read only when the first cannot be opened or holds no matching line; a
    // stream that failed to open simply ends the inner loop at once.
    for (auto path : { "/etc/os-release", "/usr/lib/os-release" }) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            if (!line.starts_with("PRETTY_NAME="))
                continue;
            auto value = line.substr(12);
            // The size test comes first: front() and back() need a non-empty string, and a lone
            // quote mark is not a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

}

std::string start_line(StartFacts const& facts)
{
    std::string line = facts.product + " " + facts.version + " starting from "
        + (facts.bundle ? facts.bundle->string() : std::string("an unknown folder")) + " on " + facts.platform;
    if (!facts.system.empty())
        line += " (" + facts.system + ")";
    // A rollback takes precedence over a kept previous version. With 2.6.0 running, a previous
    // 2.5.0 is mentioned, a previous 2.6.0 is not.
    if (facts.undone_version)
        line += ", back after the update to " + *facts.undone_version + " was rolled back";
    else if (facts.previous_version && *facts.previous_version != facts.version)
        line += ", restarted after an update from " + *facts.previous_version;
    return line;
}

StartFacts gather_start_facts(framework::Config const& config)
{
    StartFacts facts;
    facts.product = config.product_name;
    facts.version = config.version;
    facts.bundle = framework::running_bundle();
    facts.platform = std::string(framework::build_target()) + "-" + std::string(framework::build_arch());
    facts.system = system_name();
    facts.undone_version = updater::undone_update();
    if (facts.bundle) {
        // With an error code, is_directory returns false on failure instead of throwing, so an
        // unreadable folder just leaves previous_version empty.
        std::error_code ignored;
        framework::BundleSlots slots(*facts.bundle);
        if (std::filesystem::is_directory(slots.previous, ignored))
            if (auto previous = framework::read_bundle_description(slots.previous))
                facts.previous_version = previous->version;
    }
    return facts;
}

}
