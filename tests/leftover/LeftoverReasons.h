/*
 * Holds the reason texts that the inspection tests expect inside Stale and Foreign verdicts, so
 * their wording has to agree with what inspect gives.
 */
#pragma once

// Why a leftover engine is left alone or stopped, as the log says it.

namespace tovrek::testing::leftover_reasons {

inline constexpr char const* not_running = "the engine it names is not running";
inline constexpr char const* later_program = "its pid now belongs to a program started after the record was written";
// Expected both for a wrong program file name and for arguments without the engine's script.
inline constexpr char const* not_engine = "its pid belongs to a program that is not Tovrek's engine";
inline constexpr char const* other_folder = "the engine it names works on a different data folder";
inline constexpr char const* not_app = "an engine not started by the Tovrek app (a checkout or the assistant tools) is "
                                       "running on this data folder";
inline constexpr char const* other_copy = "another open copy of Tovrek is running an engine on this data folder";

}
