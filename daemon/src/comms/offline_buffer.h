#pragma once
// OfflineBuffer: the chat messages that could not be sent because the comms
// service was unreachable, oldest first, kept in comms_offline_queue.json
// (a compact JSON array of QueuedRequest, owner-only). The file is rewritten
// whole under the queue's lock at every change and removed when the queue
// empties. deliver() sends the entries once the service answers again, each
// with its own account's token.
//
// The file names each entry's account, not its token: a token is a secret
// that would outlive its use on disk, and an account's next call brings a
// fresh one. The tokens live in memory only (CommsManager), so a message
// queued before a restart waits for its account's next call.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comms/comms_records.h"

namespace corvanta::daemon::comms {

class CommsRelay;

// At most this many messages wait, and their file holds at most this many
// bytes (never more than the file size limit, so that the next start reads
// it back): a message that would pass either bound makes room by dropping
// the oldest (warning).
inline constexpr std::size_t kMaxQueuedRequests = 1000;
inline constexpr std::size_t kMaxQueuedBytes = 4u << 20;

class OfflineBuffer {
 public:
  // The queue kept in the file at `path`. A missing file is an empty queue;
  // one that cannot be read (too large, not a file), does not parse or is
  // not UTF-8 is moved aside to "<path>.bad" (warning) and the queue starts
  // empty. Throws std::system_error when the parent folder cannot be made.
  static std::unique_ptr<OfflineBuffer> load(std::filesystem::path path);
  OfflineBuffer(const OfflineBuffer&) = delete;
  OfflineBuffer& operator=(const OfflineBuffer&) = delete;

  // Appends one entry (a new id, the time now) and rewrites the file; the
  // oldest entries go first when the queue would pass its bounds. Throws
  // CommsError (Other) for an entry larger than the byte bound on its own,
  // and std::system_error when the file cannot be written: the entry then
  // stays queued and reaches the file with the next write.
  // `account` is account_of_token of the token it is to go with.
  void enqueue(std::string_view method, std::string_view path, const json::Value& body, const std::string& account);

  std::size_t len() const;
  std::vector<QueuedRequest> entries() const;
  const std::filesystem::path& path() const noexcept { return path_; }

  // What deliver() asks and tells about accounts: the token of an account
  // (none: its entries wait), that the service refused the token given
  // (401, 403: its entries wait for another), and a message refused for
  // good, which has left the queue.
  struct Delivery {
    std::function<std::optional<std::string>(const std::string& account)> token_of;
    std::function<void(const std::string& account, const std::string& token)> token_refused;
    std::function<void(const QueuedRequest& lost, const std::string& why)> lost;
  };
  // Sends the queued entries oldest first, each with its account's token:
  // an answered entry leaves the queue; one refused for good leaves it too
  // (warning, `lost`), as does one kept without its account by an older
  // daemon, which no sign-in may send; an account without a token, or whose token the
  // service refuses, keeps its entries, in order, for a later run; an
  // unreachable service or a server error ends the run with the rest kept.
  // One run at a time: a call while another runs returns at once and has
  // that run pass once more. Returns the number of entries the service took.
  std::size_t deliver(const CommsRelay& relay, const Delivery& delivery);

 private:
  explicit OfflineBuffer(std::filesystem::path path) : path_(std::move(path)) {}
  // Writes the queue to the file (removes it when empty); under mutex_.
  void save_locked() const;
  // One pass of deliver() over the entries queued when it starts.
  std::size_t deliver_once(const CommsRelay& relay, const Delivery& delivery);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<QueuedRequest> queue_;
  std::size_t bytes_ = 2;  // of the file's text: the brackets, the entries, their commas
  std::mutex delivering_;
  std::atomic<bool> again_{false};
};

}  // namespace corvanta::daemon::comms
