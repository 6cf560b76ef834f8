// The release tooling and the engine runtime it packs: a runtime that needs libraries outside the base system is
// released with them and finds them in the bundle on a machine that lacks them; one that cannot be made
// self-contained is refused, and no archive is left behind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Command.h"
#include "Release.h"
#include "ScratchDir.h"

using namespace tovrek::e2e;
namespace fs = std::filesystem;
using tovrek::testing::run_command;
using tovrek::testing::ScratchDir;

namespace {

class ReleaseRuntime : public ::testing::Test {
protected:
    ReleaseRuntime()
    {
        fs::create_directories(stage() / "bin");
        fs::create_directories(stage() / "lib/tovrek/resources/app");
        std::ofstream(stage() / "bin/tovrek") << "#!/bin/sh\necho 'Tovrek " << next_version << "'\n";
        fs::permissions(stage() / "bin/tovrek", fs::perms::owner_all, fs::perm_options::add);
        std::ofstream(stage() / "lib/tovrek/resources/app/server.js") << "\n";
        fs::create_directories(m_scratch / "libs");
        // A library of our own that no system has, and a runtime that needs it.
        std::ofstream(m_scratch / "greet.c") << "int greet(void) { return 42; }\n";
        std::ofstream(m_scratch / "runtime.c") << "#include <stdio.h>\nint greet(void);\n"
                                                  "int main(void) { printf(\"v%d.0.0\\n\", greet()); return 0; }\n";
        EXPECT_EQ(run_command({ "cc", "-shared", "-fPIC", "-Wl,-soname,libgreet.so.1", "-o",
                      (m_scratch / "libs/libgreet.so.1").string(), (m_scratch / "greet.c").string() }), 0);
    }

    ~ReleaseRuntime() override { unsetenv("LD_LIBRARY_PATH"); }

    fs::path stage() const { return m_scratch / "stage/Tovrek"; }
    fs::path runtime() const { return stage() / "lib/tovrek/resources/node"; }
    fs::path out() const { return m_scratch / "out"; }

    void build_runtime(std::vector<std::string> extra = {})
    {
        std::vector<std::string> command { "cc", "-o", runtime().string(), (m_scratch / "runtime.c").string() };
        command.insert(command.end(), extra.begin(), extra.end());
        command.insert(command.end(), { "-L" + (m_scratch / "libs").string(), "-l:libgreet.so.1" });
        ASSERT_EQ(run_command(command), 0);
    }

    int release()
    {
        return run_command({ (fs::path(TOVREK_SOURCE_DIR) / "scripts/release").string(), next_version, "--key",
            (fs::path(TOVREK_E2E_KEY_DIR) / "update.key").string(), "--out", out().string(), "--build-dir",
            (m_scratch / "work").string(), "--bundle", stage().string() });
    }

    ScratchDir m_scratch { "tovrek-release-runtime" };
};

}

TEST_F(ReleaseRuntime, PacksTheLibrariesARuntimeNeedsAndItRunsWithoutThem)
{
    build_runtime();
    setenv("LD_LIBRARY_PATH", (m_scratch / "libs").c_str(), 1); // where the build machine has it
    ASSERT_EQ(release(), 0);
    unsetenv("LD_LIBRARY_PATH");

    // Unpacked where the library never was, with no library path set: the runtime finds its copy in the bundle.
    fs::remove_all(m_scratch / "libs");
    auto unpacked = m_scratch / "machine";
    fs::create_directories(unpacked);
    ASSERT_EQ(run_command({ "tar", "-C", unpacked.string(), "-xzf",
                  (out() / ("Tovrek-" + next_version + "-linux-x86_64.tar.gz")).string() }), 0);
    auto packed_runtime = unpacked / "Tovrek/lib/tovrek/resources/node";
    EXPECT_TRUE(fs::is_regular_file(unpacked / "Tovrek/lib/tovrek/resources/lib/libgreet.so.1"));
    auto answer = m_scratch / "answer.txt";
    ASSERT_EQ(std::system(("'" + packed_runtime.string() + "' > '" + answer.string() + "'").c_str()), 0);
    std::ifstream in(answer);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "v42.0.0");
    // The bundle describes the packed files, so the installer takes it.
    std::ifstream description(unpacked / "Tovrek/lib/tovrek/bundle.json");
    std::string text { std::istreambuf_iterator<char>(description), std::istreambuf_iterator<char>() };
    EXPECT_NE(text.find("lib/tovrek/resources/lib/libgreet.so.1"), std::string::npos) << text;
}

TEST_F(ReleaseRuntime, RefusesARuntimeThatCannotBeMadeSelfContained)
{
    struct Case {
        char const* name;
        std::vector<std::string> extra;
        bool library_found;
    };
    // A build that reads parts of itself from a fixed path outside the bundle, as a distribution's Node.js does.
    std::ofstream(m_scratch / "external.c")
        << "const char builtin[] = \"NODE_SHARED_BUILTIN_ACORN_PATH=/usr/share/nodejs/acorn/dist/acorn.js\";\n";
    Case const cases[] = {
        { "a library this machine does not have", {}, false },
        { "parts of itself outside the bundle", { (m_scratch / "external.c").string() }, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        build_runtime(test.extra);
        if (test.library_found)
            setenv("LD_LIBRARY_PATH", (m_scratch / "libs").c_str(), 1);
        else
            unsetenv("LD_LIBRARY_PATH");
        EXPECT_NE(release(), 0);
        EXPECT_FALSE(fs::exists(out() / ("Tovrek-" + next_version + "-linux-x86_64.tar.gz")))
            << "an archive was left behind";
    }
}
