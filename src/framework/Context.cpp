/*
 * Joins the embedded resources into one Context, passing on the parser's error or refusing a
 * wrongly sized icon.
 */
#include "framework/Context.h"

#include "framework/Embedded.h"

namespace tovrek::framework {

std::expected<Context, std::string> produce_context()
{
    auto config = parse_config(embedded::config_json(), embedded::permissions_json());
    if (!config)
        return std::unexpected(config.error());
    // These two settings come from the build, not from the JSON, so parse_config leaves them
    // empty.
    config->url_opener = embedded::url_opener();
    config->updater.ca_file = embedded::update_ca_file();
    auto icon = embedded::window_icon();
    if (icon.size() != 32 * 32 * 4)
        return std::unexpected(std::string("the window icon is not a 32 x 32 RGBA bitmap"));
    Context context{ std::move(*config), {}, { icon.begin(), icon.end() } };
    context.assets.emplace("index.html", embedded::index_html());
    return context;
}

}
