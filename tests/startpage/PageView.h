#pragma once

// A real web view in a real window (under the test display) that tests can load a page into, run script in and take
// pictures of. Every wait is bounded and runs the GLib main loop meanwhile.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tovrek::test {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(Rgb const&) const = default;
};

class PageView {
public:
    // `document_start_script` runs in every page before the page's own markup and script.
    PageView(std::string const& document_start_script, int width, int height);
    ~PageView();
    PageView(PageView const&) = delete;
    PageView& operator=(PageView const&) = delete;

    // Loads the page and waits until it has finished loading.
    std::expected<void, std::string> load_file(std::filesystem::path const& path);
    // Loads markup as if it were a file in `base`, and waits until it has finished loading.
    std::expected<void, std::string> load_html(std::string const& html, std::filesystem::path const& base);

    // Runs the script (an expression) in the page and returns its value, passed through JSON.
    std::expected<nlohmann::json, std::string> evaluate(std::string_view expression);

    // One pixel of what the web view shows, in view coordinates.
    std::expected<Rgb, std::string> pixel(int x, int y);

    // Every URI the page asked for since the last load began, the page's own included.
    std::vector<std::string> const& requested() const { return m_requested; }

    // Sets up the toolkit once per process; the constructor does it too.
    static void initialise_toolkit();

    // Runs the main loop until `done` holds or the limit has passed; returns `done()`.
    static bool run_until(std::function<bool()> const& done, std::chrono::milliseconds limit);

private:
    std::expected<void, std::string> wait_for_load();

    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_loaded = false;
    std::string m_load_error;
    std::vector<std::string> m_requested;
};

}
