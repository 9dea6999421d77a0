#pragma once
// The state database handle the billing code shares, and its failure type.

#include <memory>
#include <stdexcept>
#include <string>

namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::desktop::billing {

// One connection of the desktop's state database behind its lock; copies
// share it, and it closes with the last copy.
using BillingDb = std::shared_ptr<database::StateDatabase>;

// A failed billing operation. what() is the message shown to the user; the
// cause (a database, HTTP or JSON failure) stays apart for the log, so that
// no answer text of the billing service or the database reaches the screen.
class BillingError : public std::runtime_error {
 public:
  explicit BillingError(const std::string& message, std::string cause = {})
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

}  // namespace corvanta::desktop::billing
