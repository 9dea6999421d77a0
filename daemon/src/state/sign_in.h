#pragma once
// The random text of this run's account sign-in: handed out in the sign-in
// address, checked when the sign-in page sends the browser back with a
// token, and made anew once a token was taken with it, so an address seen
// by anyone signs in at most once. Any thread.

#include <mutex>
#include <string>
#include <string_view>

#include "corvanta/crypto/crypto.h"

namespace corvanta::daemon {

class SignInState {
 public:
  SignInState() : value_(crypto::new_uuid()) {}

  std::string current() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // True when `given` is the current text; it is then replaced.
  bool take(std::string_view given) {
    std::lock_guard lock(mutex_);
    if (!crypto::constant_time_equal(given, value_)) return false;
    value_ = crypto::new_uuid();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

}  // namespace corvanta::daemon
