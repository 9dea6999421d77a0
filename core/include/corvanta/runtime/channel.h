#pragma once
// Results shared by the channels of this module.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvanta::runtime {

enum class SendStatus {
  sent,
  full,          // bounded queue at capacity (try_send only)
  closed,        // the receiving side is gone or closed the channel
  no_receivers,  // broadcast with nobody subscribed
};

// What a send did. When the value was not sent it is handed back in `value`.
template <class T>
struct SendResult {
  SendStatus status = SendStatus::sent;
  std::size_t receivers = 0;  // broadcast: how many receivers will see it
  std::optional<T> value;

  explicit operator bool() const { return status == SendStatus::sent; }
};

enum class RecvStatus {
  value,   // `value` holds the next item
  lagged,  // the receiver fell behind: `missed` items were dropped for it
  closed,  // every sender is gone and nothing is left
  empty,   // try_recv only: nothing yet
};

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::empty;
  std::optional<T> value;
  std::uint64_t missed = 0;

  explicit operator bool() const { return status == RecvStatus::value; }
};

}  // namespace corvanta::runtime
