#pragma once

// Shared set-up of the tests that drive the whole shell: runs that end with the test, a check that every run wrote
// only log lines to its standard output, and readers for what the fixture engine and the window show.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "AppRun.h"

namespace tovrek::e2e {

class ShellTest : public ::testing::Test {
protected:
    // Bundles live until every run has ended: the web engine of a run may still write into its home meanwhile.
    TestBundle& make_bundle(std::optional<std::filesystem::path> engine_script, Runtime runtime = Runtime::Present)
    {
        m_bundles.push_back(std::make_unique<TestBundle>(std::move(engine_script), runtime));
        return *m_bundles.back();
    }

    AppRun& launch(TestBundle const& bundle, std::map<std::string, std::string> env = {},
        Group group = Group::Shared, std::optional<std::filesystem::path> program = std::nullopt)
    {
        m_runs.push_back(std::make_unique<AppRun>(bundle, std::move(env), group, std::move(program)));
        return *m_runs.back();
    }

    void TearDown() override
    {
        for (auto& run : m_runs) {
            EXPECT_EQ(run->stray_output(), std::vector<std::string>()) << "standard output that is not a log line";
            if (HasFailure()) {
                for (auto& line : run->lines())
                    std::cerr << "  | " << line << '\n';
            }
        }
        m_runs.clear(); // each run ends every process it left
        m_bundles.clear();
    }

private:
    std::vector<std::unique_ptr<TestBundle>> m_bundles;
    std::vector<std::unique_ptr<AppRun>> m_runs;
};

inline std::filesystem::path fixture_engine_script()
{
    return std::filesystem::path(TOVREK_SOURCE_DIR) / "tests/fixtures/engine/server.js";
}

inline void write_file(std::filesystem::path const& path, std::string const& text)
{
    // Written whole and renamed into place: the engine reads it afresh on every request.
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
    }
    std::filesystem::rename(temporary, path);
}

inline std::optional<nlohmann::json> read_json(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

inline bool exited_with(std::optional<int> status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Requests the fixture engine saw with this method and path, from the web view (WebKit names itself in its
// User-Agent; the shell's own queries do not).
inline std::size_t page_requests(nlohmann::json const& record, std::string const& path)
{
    std::size_t count = 0;
    for (auto const& request : record.value("requests", nlohmann::json::array())) {
        auto agent = request.value("headers", nlohmann::json::object()).value("user-agent", "");
        if (request.value("method", "") == "GET" && request.value("path", "") == path
            && agent.find("AppleWebKit") != std::string::npos)
            ++count;
    }
    return count;
}

inline std::size_t version_queries(nlohmann::json const& record)
{
    std::size_t count = 0;
    for (auto const& request : record.value("requests", nlohmann::json::array()))
        if (request.value("path", "") == "/api/version")
            ++count;
    return count;
}

// The start page as the user sees it, read from a picture of the window. Its paragraphs are set in --sec
// (#A3A39B); the only text in --ink (#F2F2ED) is the label of the "Quit" button, shown only after a failure.
struct StartPageLook {
    int paragraph_lines = 0; // lines of --sec text: the heading line, then the detail line's lines
    bool quit_button = false;
};

inline bool near(std::uint32_t pixel, std::uint32_t colour, int tolerance)
{
    for (int shift : { 0, 8, 16 }) {
        int a = static_cast<int>((pixel >> shift) & 0xff);
        int b = static_cast<int>((colour >> shift) & 0xff);
        if (a - b > tolerance || b - a > tolerance)
            return false;
    }
    return true;
}

// Keeps a picture for whoever reads a failed test's output (PPM, which every image viewer opens).
inline std::filesystem::path keep_picture(x11::Image const& image, std::string const& name)
{
    auto path = std::filesystem::temp_directory_path() / ("tovrek-e2e-" + name + ".ppm");
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
    for (auto pixel : image.pixels) {
        char rgb[3] = { static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8), static_cast<char>(pixel) };
        out.write(rgb, 3);
    }
    return path;
}

inline StartPageLook look_at_start_page(x11::Image const& image)
{
    constexpr std::uint32_t sec = 0xA3A39B;
    constexpr std::uint32_t ink = 0xF2F2ED;
    StartPageLook look;
    int ink_pixels = 0;
    int gap = 1000;
    for (int y = 0; y < image.height; ++y) {
        int text = 0;
        for (int x = 0; x < image.width; ++x) {
            auto pixel = image.at(x, y);
            if (near(pixel, sec, 20))
                ++text;
            else if (near(pixel, ink, 12))
                ++ink_pixels;
        }
        // Rows of glyphs close together are one line of text; a line's own gaps (an i's dot) are smaller.
        if (text >= 2) {
            if (gap > 4)
                ++look.paragraph_lines;
            gap = 0;
        } else {
            ++gap;
        }
    }
    look.quit_button = ink_pixels >= 10;
    return look;
}

}
