/*
 * Joins the known facts into one text, a line break before each addition, and skips those that are
 * absent.
 */
#include "lib/FailureDetails.h"

namespace tovrek {

std::string failure_details(FailureFacts const& facts)
{
    std::string details = facts.text;
    // An ending equal to the failure text would only repeat it.
    if (facts.ending && *facts.ending != facts.text)
        details += "\n" + *facts.ending;
    if (!facts.error_tail.empty()) {
        details += "\nThe engine's last error output:";
        for (auto const& line : facts.error_tail)
            details += "\n  " + line;
    }
    if (facts.log_file)
        details += "\nThe log file is " + facts.log_file->string();
    return details;
}

}
