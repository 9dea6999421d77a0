#include "comms/offline_buffer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "comms/relay.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::comms {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::comms::offline_buffer"); }

// A refusal that another try would meet again: a path that is not there
// (404, 410) or not this account's (403), whatever the body says, even a
// proxy's page; another request the service rejected as such (a 4xx other
// than a sign-in, a time-out or a rate limit); or a plan it needs.
bool refused_for_good(const CommsError& e) {
  if (e.kind() == CommsError::Kind::PlanRequired) return true;
  const std::uint16_t status = e.status();
  if (status == 403 || status == 404 || status == 410) return true;
  return e.kind() == CommsError::Kind::Api && status >= 400 && status < 500 && status != 401 && status != 408 &&
         status != 429;
}

// The queue in the file's text, or the reason it is none.
bool read_queue(std::string_view text, std::vector<QueuedRequest>& out, std::string& why) {
  if (!text::is_valid_utf8(text)) {
    why = "not UTF-8";
    return false;
  }
  auto doc = json::parse(text);
  if (!doc) {
    why = doc.error().to_string();
    return false;
  }
  if (!doc->is_array()) {
    why = "not an array";
    return false;
  }
  json::fields::Failure failure;
  out.resize(doc->as_array().size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!read_queued_request(doc->as_array()[i], out[i], failure)) {
      why = fmt::format("entry {}: {}", i, failure.text);
      out.clear();
      return false;
    }
  }
  return true;
}

// What the entry adds to the file's text, its comma included.
std::size_t entry_bytes(const QueuedRequest& entry) {
  std::string text;
  write_queued_request_object(text, entry);
  return text.size() + 1;
}

// The bound of the file's text: the queue's own, and never past what a
// start reads back.
std::size_t byte_bound() { return std::min(kMaxQueuedBytes, files::max_file_bytes()); }

std::string queue_text(const std::vector<QueuedRequest>& queue) {
  std::string out = "[";
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (i > 0) out += ',';
    write_queued_request_object(out, queue[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::unique_ptr<OfflineBuffer> OfflineBuffer::load(fs::path path) {
  std::unique_ptr<OfflineBuffer> buffer(new OfflineBuffer(std::move(path)));
  const fs::path& file = buffer->path_;
  // the queue holds messages not yet sent: its folder is the user's alone
  // (a bare name is a file of the working folder, which is let be)
  if (!file.parent_path().empty()) files::make_private_folder(file.parent_path());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec)) || ec) return buffer;
  std::string why;
  bool read = false;
  try {
    read = read_queue(files::read_regular(file), buffer->queue_, why);
  } catch (const std::system_error& e) {
    // too large, a folder in its place, no permission: comms runs on
    why = e.what();
  }
  if (!read) {
    // kept aside for a person to look at; the queue starts over
    fs::path aside = file;
    aside += ".bad";
    fs::rename(file, aside, ec);
    if (ec) {
      lg().warn("[offline-buffer] Unreadable queue file {} could not be set aside ({}): {}", file.string(),
                ec.message(), why);
    } else {
      lg().warn("[offline-buffer] Unreadable queue file set aside as {}: {}", aside.string(), why);
    }
    return buffer;
  }
  for (const QueuedRequest& entry : buffer->queue_) buffer->bytes_ += entry_bytes(entry);
  return buffer;
}

void OfflineBuffer::save_locked() const {
  if (queue_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
    return;
  }
  files::write_atomic(path_, queue_text(queue_), 0600);
}

void OfflineBuffer::enqueue(std::string_view method, std::string_view path, const json::Value& body,
                            const std::string& account) {
  {
    std::lock_guard lock(mutex_);
    QueuedRequest entry;
    entry.id = crypto::new_uuid();
    entry.method = std::string(method);
    entry.path = std::string(path);
    entry.body = json::canonical(body);
    entry.account = account;
    entry.created_at =
        text::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                             {.offset = text::Rfc3339Style::Offset::plus_zero});
    const std::size_t size = entry_bytes(entry);
    const std::size_t bound = byte_bound();
    if (size + 2 > bound) {
      throw CommsError::other(
          fmt::format("message too large for the offline queue ({} bytes, at most {})", size, bound - 2));
    }
    std::size_t dropped = 0;
    while (!queue_.empty() && (queue_.size() >= kMaxQueuedRequests || bytes_ + size > bound)) {
      bytes_ -= entry_bytes(queue_.front());
      queue_.erase(queue_.begin());
      ++dropped;
    }
    if (dropped > 0) {
      lg().warn("[offline-buffer] Queue full ({} messages, {} bytes at most): dropped the {} oldest",
                kMaxQueuedRequests, bound, dropped);
    }
    bytes_ += size;
    queue_.push_back(std::move(entry));
    save_locked();
  }
  lg().info("[offline-buffer] Queued request: {} {}", method, path);
}

std::size_t OfflineBuffer::len() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<QueuedRequest> OfflineBuffer::entries() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

std::size_t OfflineBuffer::deliver(const CommsRelay& relay, const Delivery& delivery) {
  // a call while a run goes makes that run pass once more: the call may
  // bring the token of an account the run has passed over already
  again_ = true;
  std::size_t delivered = 0;
  // looked at again after the unlock: a call between the last pass and the
  // unlock found the lock held
  while (again_) {
    std::unique_lock run(delivering_, std::try_to_lock);
    if (!run.owns_lock()) break;
    while (again_.exchange(false)) delivered += deliver_once(relay, delivery);
  }
  return delivered;
}

std::size_t OfflineBuffer::deliver_once(const CommsRelay& relay, const Delivery& delivery) {
  // the entries of this pass; one queued meanwhile goes with the next
  const std::vector<QueuedRequest> waiting = entries();
  std::vector<std::string> held;  // accounts whose entries wait, in order
  auto is_held = [&](const std::string& a) { return std::find(held.begin(), held.end(), a) != held.end(); };
  std::size_t delivered = 0;
  // the entry has left the queue: taken by the service, or lost
  auto leave = [&](const QueuedRequest& entry, bool taken) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedRequest& q) { return q.id == entry.id; });
    if (it != queue_.end()) {
      bytes_ -= entry_bytes(*it);
      queue_.erase(it);
    }
    if (taken) ++delivered;
    try {
      save_locked();
    } catch (const std::system_error& e) {
      lg().warn("[offline-buffer] Could not rewrite the queue file: {}", e.what());
    }
  };
  for (const QueuedRequest& next : waiting) {
    if (!next.account) {
      // kept by an older daemon, which did not keep whose message it was:
      // no account's sign-in may send it, so it is told lost, not left to
      // wait for ever
      constexpr const char* kWhy = "queued without its account, so no sign-in may send it";
      lg().warn("[offline-buffer] Lost queued message {} ({} {}): {}", next.id, next.method, next.path, kWhy);
      delivery.lost(next, kWhy);
      leave(next, false);
      continue;
    }
    if (is_held(*next.account)) continue;
    const std::optional<std::string> token = delivery.token_of(*next.account);
    if (!token) {
      held.push_back(*next.account);
      continue;
    }
    try {
      relay.call(next.method, next.path, *token, &next.body);
    } catch (const CommsError& e) {
      if (e.status() == 401) {
        // the account's sign-in ran out: its messages wait for its next token
        lg().info("[offline-buffer] Queued request {} waits for a new sign-in: {}", next.id, e.what());
        delivery.token_refused(*next.account, *token);
        held.push_back(*next.account);
        continue;
      }
      // the service out of reach: every other entry would wait its time-out
      // in vain, so they all wait for the next run
      if (e.kind() == CommsError::Kind::Unreachable) break;
      // a rate limit is the service's for every entry: the rest wait with
      // this one, in their order, rather than be sent into the same refusal
      if (e.status() == 429) {
        lg().info(
            "[offline-buffer] The comms service limits the rate: queued request {} and the ones after it wait for the next run",
            next.id);
        break;
      }
      if (!refused_for_good(e)) {
        // a server error, a page that is no answer: this one
        // is tried again next run, the ones after it go on now
        lg().warn("[offline-buffer] Queued request {} ({} {}) waits for the next run: {}", next.id, next.method,
                  next.path, e.what());
        continue;
      }
      lg().warn("[offline-buffer] Lost queued message {} ({} {}): the service refused it: {}", next.id, next.method,
                next.path, e.what());
      delivery.lost(next, e.what());
      leave(next, false);
      continue;
    }
    leave(next, true);
  }
  return delivered;
}

}  // namespace corvanta::daemon::comms
