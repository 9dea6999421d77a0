#pragma once
// OfflineBuffer: the chat messages that could not be sent because the comms
// service was unreachable, oldest first, kept in comms_offline_queue.json
// (a compact JSON array of QueuedRequest, owner-only). The file is rewritten
// whole under the queue's lock at every change and removed when the queue
// empties. deliver() sends the entries once the service answers again.

#include <cstddef>
#include <filesystem>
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
  void enqueue(std::string_view method, std::string_view path, const json::Value& body);

  std::size_t len() const;
  std::vector<QueuedRequest> entries() const;
  const std::filesystem::path& path() const noexcept { return path_; }

  // Sends the queued entries oldest first with `token`: an answered entry
  // leaves the queue, a refused one too (warning), and an unreachable
  // service ends the run with the rest kept. One run at a time: a call
  // while another runs returns at once. Returns the number of entries that
  // left the queue.
  std::size_t deliver(const CommsRelay& relay, std::string_view token);

 private:
  explicit OfflineBuffer(std::filesystem::path path) : path_(std::move(path)) {}
  // Writes the queue to the file (removes it when empty); under mutex_.
  void save_locked() const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<QueuedRequest> queue_;
  std::size_t bytes_ = 2;  // of the file's text: the brackets, the entries, their commas
  std::mutex delivering_;
};

}  // namespace corvanta::daemon::comms
