#pragma once
// A status code as the logs and error texts write it: the number, a blank
// and its standard reason phrase ("429 Too Many Requests"), or
// "<unknown status code>" in place of a phrase the standard does not name.

#include <string>

namespace corvanta::daemon::costs {

std::string status_line(long status);

}  // namespace corvanta::daemon::costs
