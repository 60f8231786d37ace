/*
 * Maps run statuses to and from their names through one array, where a name's position plus one is
 * the enum's number, and defines Backend's destructor.
 */
#include "kalvorcore/platform/tracking/Backend.hpp"

#include <array>

namespace kalvorcore::tracking {
namespace {
constexpr std::array<const char*, 5> status_names = {"RUNNING", "SCHEDULED", "FINISHED", "FAILED", "KILLED"};
}

Backend::~Backend() = default;

// For example, finished (3) reads index 2, "FINISHED"; a value outside 1 to 5 makes at() throw
// std::out_of_range.
const char* to_string(RunStatus status) { return status_names.at(static_cast<std::size_t>(status) - 1); }

RunStatus run_status_from_string(std::string_view text) {
  for (std::size_t i = 0; i < status_names.size(); ++i) {
    if (text == status_names[i]) return static_cast<RunStatus>(i + 1);
  }
  throw ValueError("Unknown run status '" + std::string(text) +
                   "'; expected RUNNING, SCHEDULED, FINISHED, FAILED or KILLED");
}

}  // namespace kalvorcore::tracking
