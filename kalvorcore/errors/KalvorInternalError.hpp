#pragma once

#include <optional>
#include <string>

#include "kalvorcore/errors/exceptions.hpp"

namespace kalvorcore::errors {

// The library's own kind for an internal application failure. Every instance counts as
// already processed by the error policy, so it passes every guard unchanged.
class KALVOR_API KalvorInternalError : public Error {
 public:
  // Without a message the text asks the user to report the failure at the issue tracker.
  explicit KalvorInternalError(std::optional<std::string> msg = std::nullopt);
  const char* kind() const noexcept override { return "KalvorInternalError"; }
  bool thrown_by_kalvor() const noexcept override { return true; }
  std::unique_ptr<Error> rebuild(std::string message) const override;
  [[noreturn]] void raise() const override { throw *this; }

  static std::string default_message();
};

}  // namespace kalvorcore::errors

namespace kalvorcore {
using errors::KalvorInternalError;
}
