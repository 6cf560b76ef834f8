#pragma once

// The job counts the fixture engine is told to report, and the dialog the quit guard shows while an image generates.

namespace tovrek::e2e {

inline constexpr char const* idle = R"({"processingImage":0,"followOn":0,"safeToRestart":true})";
inline constexpr char const* image_generating = R"({"processingImage":1,"followOn":0,"safeToRestart":false})";
inline constexpr char const* follow_on_only = R"({"processingImage":0,"followOn":1,"safeToRestart":false})";

inline constexpr char const* dialog_title = "An image is still generating";

}
