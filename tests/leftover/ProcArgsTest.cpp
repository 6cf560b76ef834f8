#include <cstring>

#include <gtest/gtest.h>

#include "leftover/ProcArgs.h"

using namespace tovrek::leftover;

namespace {

// An argument area as the kernel lays it out: the count in this machine's byte order, then the raw bytes.
std::string area(std::int32_t count, std::string_view rest)
{
    std::string data(sizeof count, '\0');
    std::memcpy(data.data(), &count, sizeof count);
    data.append(rest);
    return data;
}

using namespace std::string_view_literals;
using Env = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

TEST(ProcArgs, ReadsPathArgumentsAndEnvironment)
{
    auto data = area(3, "/app/resources/node\0\0\0\0\0\0"
                        "/app/resources/node\0--max-old-space-size=4096\0/app/resources/app/server.js\0"
                        "PORT=8080\0TOVREK_PACKAGED=1\0NOEQUALS\0EXPR=a=b\0=empty-name\0\0"
                        "ptr_munge=\0main_stack=\0"sv);
    auto read = read_procargs2(data);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exe_path, "/app/resources/node");
    EXPECT_EQ(read->args, (Args { "/app/resources/node", "--max-old-space-size=4096", "/app/resources/app/server.js" }));
    EXPECT_EQ(read->env, (Env { { "PORT", "8080" }, { "TOVREK_PACKAGED", "1" }, { "EXPR", "a=b" }, { "", "empty-name" } }));
}

TEST(ProcArgs, HandlesTheEdgesOfTheData)
{
    // The path without its NUL runs to the end; no arguments are then possible.
    auto bare = read_procargs2(area(0, "/bin/node"sv));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->exe_path, "/bin/node");
    EXPECT_TRUE(bare->args.empty());
    EXPECT_TRUE(bare->env.empty());
    EXPECT_FALSE(read_procargs2(area(1, "/bin/node"sv)));

    // No padding at all, and the environment running to the end without a final NUL.
    auto tight = read_procargs2(area(1, "/bin/node\0node\0A=1\0B=2"sv));
    ASSERT_TRUE(tight);
    EXPECT_EQ(tight->args, (Args { "node" }));
    EXPECT_EQ(tight->env, (Env { { "A", "1" }, { "B", "2" } }));

    // Too few arguments, an argument cut off by the end, and a count of nothing at all.
    EXPECT_FALSE(read_procargs2(area(3, "/bin/node\0node\0server.js\0"sv)));
    EXPECT_FALSE(read_procargs2(area(2, "/bin/node\0node\0server.js"sv)));
    EXPECT_FALSE(read_procargs2(area(-1, "/bin/node\0"sv)));
    EXPECT_FALSE(read_procargs2(""sv));
    EXPECT_FALSE(read_procargs2("\1\0\0"sv));

    // Only a count: an empty path and nothing else.
    auto empty = read_procargs2(area(0, ""sv));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->exe_path, "");

    // Padding NULs are skipped before the first argument, so an area whose arguments are all padding is short.
    EXPECT_FALSE(read_procargs2(area(1, "/bin/node\0\0\0\0"sv)));

    // Empty arguments inside the list are kept: only the padding after the path is skipped.
    auto blank = read_procargs2(area(3, "/bin/node\0\0node\0\0x\0A=1\0"sv));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->args, (Args { "node", "", "x" }));
    EXPECT_EQ(blank->env, (Env { { "A", "1" } }));
}

TEST(ProcArgs, ReplacesInvalidUtf8)
{
    auto read = read_procargs2(area(1, "/bin/n\xffode\0a\xc3\0K\xfe=v\xe2\x82\0"sv));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exe_path, "/bin/n\xEF\xBF\xBDode");
    EXPECT_EQ(read->args, (Args { "a\xEF\xBF\xBD" }));
    EXPECT_EQ(read->env, (Env { { "K\xEF\xBF\xBD", "v\xEF\xBF\xBD" } }));
}

}
