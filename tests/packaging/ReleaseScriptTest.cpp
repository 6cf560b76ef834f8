// The release script as a publisher runs it: with a key made without a password (no terminal, nothing on standard
// input) or with one given on standard input, with the Node.js it is told to carry; and what it says when it
// cannot go on. Each run packs a small prepared bundle (--bundle), so nothing is compiled.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "BundleTree.h"
#include "ScratchDir.h"

namespace fs = std::filesystem;
using tovrek::testing::ScratchDir;
using tovrek::testing::write_tree_file;

namespace release_script {

std::string const version = "2.7.0";
std::string const archive_name = "Tovrek-" + version + "-linux-x86_64.tar.gz";

std::string quote(std::string const& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

struct Run {
    int status = -1;
    std::string output; // standard output and error
};

// Runs a shell command line with the given text on its standard input (none: /dev/null).
Run shell(std::string const& command, std::optional<std::string> const& input = std::nullopt)
{
    std::string line = input ? "printf %s " + quote(*input) + " | " + command : command + " </dev/null";
    Run run;
    FILE* pipe = ::popen(("exec 2>&1; " + line).c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, read);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Publisher {
    ScratchDir scratch { "tovrek-release-script" };

    Publisher()
    {
        write_tree_file(stage() / "bin/tovrek", "#!/bin/sh\necho 'Tovrek " + version + "'\n", 0755);
        write_tree_file(stage() / "lib/tovrek/resources/app/server.js", "\n");
        write_tree_file(stage() / "lib/tovrek/resources/node", "#!/bin/sh\necho v20.0.0\n", 0755);
    }

    fs::path stage() const { return scratch.path() / "stage/Tovrek"; }
    fs::path out() const { return scratch.path() / "out"; }
    fs::path archive() const { return out() / archive_name; }

    // minisign -G: without a password (-W) when none is given, else with that password typed twice.
    fs::path make_key(std::string const& name, std::optional<std::string> const& password = std::nullopt)
    {
        auto key = scratch.path() / (name + ".key");
        std::string command = "minisign -G -f -p " + quote((scratch.path() / (name + ".pub")).string()) + " -s "
            + quote(key.string());
        auto made = password ? shell(command, *password + "\n" + *password + "\n") : shell(command + " -W");
        EXPECT_EQ(made.status, 0) << made.output;
        return key;
    }

    Run release(fs::path const& key, std::vector<std::string> const& options = {},
        std::optional<std::string> const& input = std::nullopt)
    {
        std::string command = quote(TOVREK_SOURCE_DIR "/scripts/release") + " " + version + " --key "
            + quote(key.string()) + " --out " + quote(out().string()) + " --build-dir "
            + quote((scratch.path() / "work").string()) + " --bundle " + quote(stage().string())
            + " --objects-level 1";
        for (auto const& option : options)
            command += " " + quote(option);
        return shell(command, input);
    }

    // The archive's signature checked against the key pair's public half, as an updater checks it.
    bool verifies(std::string const& name) const
    {
        auto pub = scratch.path() / (name + ".pub");
        return shell("minisign -V -q -p " + quote(pub.string()) + " -m " + quote(archive().string())).status == 0
            && shell("minisign -V -q -p " + quote(pub.string()) + " -m "
                   + quote((out() / ("Tovrek-" + version + "-linux-x86_64.index.json")).string())).status == 0;
    }

    std::string packed(std::string const& path) const
    {
        return shell("tar -xzOf " + quote(archive().string()) + " " + quote("Tovrek/" + path)).output;
    }
};

}

using release_script::Publisher;

// A key made with -W signs with nothing on standard input and no terminal, and the release carries the Node.js that
// --node names (said before anything is packed) in place of the bundle's own.
TEST(ReleaseScript, AKeyWithoutPasswordNeedsNoTerminalAndTheRuntimeIsTheOneNamed)
{
    Publisher publisher;
    auto key = publisher.make_key("plain");
    auto node = publisher.scratch.path() / "node-v99";
    write_tree_file(node, "#!/bin/sh\necho v99.1.0\n", 0755);

    auto run = publisher.release(key, { "--node", node.string() });
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("release: the engine runtime is " + fs::canonical(node).string() + " (v99.1.0), as --node "
                              "names\n"), std::string::npos) << run.output;
    EXPECT_EQ(publisher.packed("lib/tovrek/resources/node"), "#!/bin/sh\necho v99.1.0\n");
    EXPECT_TRUE(publisher.verifies("plain"));
}

// What cannot be used is refused before anything is packed, and the refusal names what is wrong.
TEST(ReleaseScript, RefusesWhatItCannotUseAndSaysWhat)
{
    Publisher publisher;
    auto key = publisher.make_key("plain");
    auto not_a_program = publisher.scratch.path() / "notes.txt";
    write_tree_file(not_a_program, "not a program\n", 0644);
    auto failing = publisher.scratch.path() / "broken-node";
    write_tree_file(failing, "#!/bin/sh\nexit 3\n", 0755);

    struct Case {
        char const* name;
        fs::path key;
        std::vector<std::string> options;
        std::string refusal;
    };
    std::vector<Case> cases {
        { "the public key given as the secret one", publisher.scratch.path() / "plain.pub", {},
            (publisher.scratch.path() / "plain.pub").string() + " is not a minisign secret key" },
        { "no key file", publisher.scratch.path() / "missing.key", {},
            "no secret key at " + (publisher.scratch.path() / "missing.key").string() },
        { "no jobs", key, { "--jobs", "0" }, "--jobs must be a number of jobs from 1 up, not \"0\"" },
        { "a runtime that is no program", key, { "--node", not_a_program.string() },
            "the engine runtime " + not_a_program.string() + " is not a program" },
        { "a runtime that does not run", key, { "--node", failing.string() },
            "the engine runtime " + failing.string() + " does not run: " + failing.string() + " --version fails" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto run = publisher.release(test.key, test.options);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("release: " + test.refusal), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(publisher.archive()));
    }
}

// Keys with a password, the empty one that pressing Enter twice gives included: each signs when its password comes
// on standard input, and a wrong, empty or missing one is refused before the build with what was wrong. Slow: the
// key derivation takes seconds for every signature.
TEST(ReleaseScriptSlow, KeysWithAPasswordSignWhenItIsGivenAndSayWhatWasWrongOtherwise)
{
    Publisher publisher;
    auto with_password = publisher.make_key("secret", "correct horse");
    auto empty_password = publisher.make_key("empty", "");

    struct Case {
        char const* name;
        fs::path key;
        std::optional<std::string> input;
        std::string refusal; // empty: the release is made
    };
    std::vector<Case> cases {
        { "no password given", with_password, std::nullopt,
            "the key " + with_password.string() + " has a password, and none came on standard input" },
        { "a wrong password", with_password, "wrong horse\n",
            "the password given for the key " + with_password.string() + " is wrong" },
        { "an empty password for one that is not", with_password, "\n",
            "the key " + with_password.string() + " has a password that is not empty, and an empty one was given" },
        { "the right password", with_password, "correct horse\n", "" },
        { "an empty password, not given", empty_password, std::nullopt,
            "the key " + empty_password.string() + " has a password, and none came on standard input" },
        { "an empty password, given as an empty line", empty_password, "\n", "" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(publisher.out());
        auto run = publisher.release(test.key, {}, test.input);
        if (!test.refusal.empty()) {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find("release: " + test.refusal), std::string::npos) << run.output;
            EXPECT_FALSE(fs::exists(publisher.archive()));
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(publisher.verifies(test.key.stem().string()));
    }
}
