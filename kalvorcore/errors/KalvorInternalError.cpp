/*
 * Builds the internal-failure kind. The default text appends the configured issue-tracker address,
 * and rebuild keeps this kind when the error policy rewrites the message.
 */
#include "kalvorcore/errors/KalvorInternalError.hpp"

#include "kalvorcore/build_config.hpp"

namespace kalvorcore::errors {

std::string KalvorInternalError::default_message() {
  return std::string("An internal application error occurred. Please visit ") + build_config::issue_tracker_url +
         " and create an issue providing your system environment and the stack trace.";
}

// An empty optional selects the default text; an empty string stays empty.
KalvorInternalError::KalvorInternalError(std::optional<std::string> msg)
    : Error(msg ? std::move(*msg) : default_message()) {}

std::unique_ptr<Error> KalvorInternalError::rebuild(std::string message) const {
  return std::make_unique<KalvorInternalError>(std::move(message));
}

}  // namespace kalvorcore::errors
