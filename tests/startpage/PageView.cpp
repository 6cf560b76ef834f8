/*
 * Shows a page in a WebKitGTK view inside its own window and turns the toolkit's asynchronous
 * answers into calls that return a value or an error text. The waits go through run_until, which
 * runs the default GLib main context until a condition holds or time is up. Signal handlers set up
 * in the constructor record load progress, load errors and requested addresses in the object, and
 * the load methods reset the first two before they start. evaluate and pixel instead pass a shared
 * Pending to their callback. Calls belong on the thread that runs GTK.
 */
#include "PageView.h"

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovrek::test {

namespace {

constexpr auto load_limit = std::chrono::seconds(20);
constexpr auto call_limit = std::chrono::seconds(10);

// The state of one asynchronous call. The callback owns a reference, so a call that outlives its wait stays sound.
template<typename T>
struct Pending {
    bool finished = false;
    // Starts as an error, so the result is well defined before the callback has run. finished is
    // kept apart because a failed call is finished too.
    std::expected<T, std::string> result = std::unexpected(std::string("no answer"));
};

template<typename T>
using PendingPtr = std::shared_ptr<Pending<T>>;

// C callbacks carry only a raw pointer, so a heap copy of the shared pointer travels through it.
// Each copy must be taken back exactly once by take_from_callback, or the state leaks.
template<typename T>
gpointer hand_to_callback(PendingPtr<T> const& pending)
{
    return new PendingPtr<T>(pending);
}

// The unique_ptr frees the heap copy on return, while the returned pointer keeps the state alive
// for the rest of the callback. A second call with the same data would use freed memory.
template<typename T>
PendingPtr<T> take_from_callback(gpointer data)
{
    std::unique_ptr<PendingPtr<T>> owned(static_cast<PendingPtr<T>*>(data));
    return *owned;
}

// Takes ownership of the error and frees it. Only the local pointer is cleared, so the caller must
// not use its own afterwards. Null gives "unknown error".
std::string error_text(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}

void PageView::initialise_toolkit()
{
    // A function-local static runs its initialiser once per process, however many views are made.
    static bool const ready = [] {
        // No accessibility bus: nothing here reads it, and starting one costs every test program time.
        g_setenv("NO_AT_BRIDGE", "1", FALSE);
        // Comes after the environment variable, which has to be set before GTK starts. gtk_init
        // ends the program if no display can be opened.
        gtk_init(nullptr, nullptr);
        return true;
    }();
    (void)ready;
}

PageView::PageView(std::string const& document_start_script, int width, int height)
{
    initialise_toolkit();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The script runs in the top frame only, before the page's own scripts, so it can prepare what
    // they will find.
    WebKitUserScript* script = webkit_user_script_new(document_start_script.c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference, so this only drops ours. The same goes for the
    // manager once the view has it.
    webkit_user_script_unref(script);

    m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);

    g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<PageView*>(data);
        // The list is emptied when a load starts, so it describes the latest load and does not
        // grow across pages.
        if (event == WEBKIT_LOAD_STARTED)
            self->m_requested.clear();
        // WebKit also reports a load as finished after it has failed, so m_loaded alone does not
        // mean success; wait_for_load looks at m_load_error as well.
        if (event == WEBKIT_LOAD_FINISHED)
            self->m_loaded = true;
    }), this);
    g_signal_connect(m_view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) -> gboolean {
            auto* self = static_cast<PageView*>(data);
            self->m_load_error = std::string(uri) + ": " + error->message;
            // FALSE lets WebKit's default handling of the failure go on.
            return FALSE;
        }),
        this);
    g_signal_connect(m_view, "resource-load-started",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer data) {
            static_cast<PageView*>(data)->m_requested.emplace_back(webkit_uri_request_get_uri(request));
        }),
        this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
    // The container takes over the view's floating reference, so the window owns it and the
    // destructor destroys only the window.
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show_all(m_window);
}

PageView::~PageView()
{
    // The view goes with its window; its callbacks point at this object, so they go first.
    g_signal_handlers_disconnect_by_data(m_view, this);
    gtk_widget_destroy(m_window);
    // Lets the work queued by the destruction run now instead of during a later view's waits. The
    // limit covers a context that never becomes idle.
    run_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(1));
}

// Returns whether done holds at the end. done is called repeatedly, at least twice, so it should
// only look at state.
bool PageView::run_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    bool timed_out = false;
    // The timer also wakes the loop: the iteration below blocks until something happens, so
    // without it a silent page would hang the test.
    guint timer = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }, &timed_out);
    while (!done() && !timed_out)
        g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has already removed itself. One that has not must go now, because it
    // points at a local variable.
    if (!timed_out)
        g_source_remove(timer);
    // Asked again so that a condition met in the same iteration as the timeout still counts as
    // success.
    return done();
}

// Expects the caller to have reset both fields and started a load. Either outcome ends the wait,
// and a recorded error wins over m_loaded.
std::expected<void, std::string> PageView::wait_for_load()
{
    if (!run_until([this] { return m_loaded || !m_load_error.empty(); }, load_limit))
        return std::unexpected(std::string("the page did not finish loading"));
    if (!m_load_error.empty())
        return std::unexpected(m_load_error);
    return {};
}

std::expected<void, std::string> PageView::load_file(std::filesystem::path const& path)
{
    // Must come before the load starts, or the wait would end at once on the previous page's
    // result.
    m_loaded = false;
    m_load_error.clear();
    GError* error = nullptr;
    // g_filename_to_uri accepts only absolute paths. It does not check that the file exists, so a
    // missing one shows up later as a failed load.
    char* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
    if (!uri)
        return std::unexpected(error_text(error));
    webkit_web_view_load_uri(m_view, uri);
    g_free(uri);
    return wait_for_load();
}

std::expected<void, std::string> PageView::load_html(std::string const& html, std::filesystem::path const& base)
{
    m_loaded = false;
    m_load_error.clear();
    GError* error = nullptr;
    // Appending an empty name gives the folder a trailing slash. With base /a/b, x.css then
    // resolves to /a/b/x.css; without the slash it would be /a/x.css.
    char* uri = g_filename_to_uri((std::filesystem::absolute(base) / "").c_str(), nullptr, &error);
    if (!uri)
        return std::unexpected(error_text(error));
    webkit_web_view_load_html(m_view, html.c_str(), uri);
    g_free(uri);
    return wait_for_load();
}

// The text is placed in parentheses, so it must be a single expression, not statements. For 1 + 1
// the page answers {"value":2} and the caller gets 2.
std::expected<nlohmann::json, std::string> PageView::evaluate(std::string_view expression)
{
    // JSON.stringify of undefined is undefined; wrap it so that every answer is a string.
    std::string script = "JSON.stringify({ value: (" + std::string(expression) + ") })";
    auto pending = std::make_shared<Pending<std::string>>();
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto pending = take_from_callback<std::string>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // No value means the script failed, for instance by throwing, and the error then holds
            // the message.
            if (!value) {
                pending->result = std::unexpected(error_text(error));
            } else {
                char* text = jsc_value_to_string(value);
                pending->result = std::string(text);
                g_free(text);
                g_object_unref(value);
            }
            pending->finished = true;
        },
        hand_to_callback(pending));
    if (!run_until([&] { return pending->finished; }, call_limit))
        return std::unexpected(std::string("the script did not finish: ") + std::string(expression));
    if (!pending->result)
        return std::unexpected(pending->result.error() + " in: " + std::string(expression));
    // With exceptions turned off, bad text gives a discarded value, which is reported as an error
    // like the others.
    auto parsed = nlohmann::json::parse(*pending->result, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::unexpected("not JSON: " + *pending->result);
    // JSON.stringify leaves out an undefined member, so the answer is {} and the caller gets null.
    return parsed.value("value", nlohmann::json());
}

// Coordinates count from the top left of the visible part of the page, in snapshot pixels. A point
// outside gives an error.
std::expected<Rgb, std::string> PageView::pixel(int x, int y)
{
    auto pending = std::make_shared<Pending<cairo_surface_t*>>();
    webkit_web_view_get_snapshot(m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto pending = take_from_callback<cairo_surface_t*>(data);
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface)
                pending->result = surface;
            else
                pending->result = std::unexpected(error_text(error));
            pending->finished = true;
        },
        hand_to_callback(pending));
    if (!run_until([&] { return pending->finished; }, call_limit))
        return std::unexpected(std::string("no snapshot"));
    if (!pending->result)
        return std::unexpected(pending->result.error());

    // The finish call handed over the surface, so from here on every path must reach the destroy
    // call at the end; that is why errors are stored in answer rather than returned.
    cairo_surface_t* surface = *pending->result;
    std::expected<Rgb, std::string> answer = std::unexpected(std::string("pixel outside the snapshot"));
    // Cairo requires a flush before its pixels are read directly.
    cairo_surface_flush(surface);
    // Both formats use one 32-bit word per pixel with red, green and blue in the same bits. Others
    // would be misread below.
    if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32
        && cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24) {
        answer = std::unexpected(std::string("unexpected snapshot format"));
    } else if (x >= 0 && y >= 0 && x < cairo_image_surface_get_width(surface)
        && y < cairo_image_surface_get_height(surface)) {
        // Rows may be padded, so the stride in bytes finds the row, not the width.
        unsigned char const* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        std::uint32_t word = reinterpret_cast<std::uint32_t const*>(row)[x];
        // The page is opaque, so the premultiplied channels are the colour itself.
        Rgb colour;
        // The casts keep the low eight bits: 0xFF336699 gives red 0x33, green 0x66 and blue 0x99.
        colour.red = static_cast<std::uint8_t>(word >> 16);
        colour.green = static_cast<std::uint8_t>(word >> 8);
        colour.blue = static_cast<std::uint8_t>(word);
        answer = colour;
    }
    cairo_surface_destroy(surface);
    return answer;
}

}
