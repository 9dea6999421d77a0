#pragma once
// The provider origins the API executors call, for the parts that store or
// show them without running an executor (a light header: no Asio).

#include <string>

namespace corvanta::agent::executors {

// The MiniMax origin the runs call: MINIMAX_BASE_URL when it is a usable
// origin (without a final "/"), else the public one.
std::string minimax_origin();

}  // namespace corvanta::agent::executors
