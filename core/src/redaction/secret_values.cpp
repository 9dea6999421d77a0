#include "corvanta/redaction/secret_values.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace corvanta::redaction {
namespace {

struct Held {
  std::mutex mutex;
  std::vector<std::string> given;     // by set_secret_values
  std::deque<std::string> presented;  // by add_secret_value, oldest first
  std::shared_ptr<const std::vector<std::string>> values = std::make_shared<const std::vector<std::string>>();
};

// Kept for the whole process, never destroyed: lines logged during static
// destruction still pass here.
Held& held() {
  static Held* h = new Held();
  return *h;
}

}  // namespace

std::string replace_secret_values(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kRedactedMark.size())) {
      text.replace(at, s.size(), kRedactedMark);
    }
  }
  return text;
}

std::string redact_cut_end(std::string head) {
  const auto values = secret_values();
  // the longest end of the head that begins a secret, and is long enough
  // that it cannot be an ordinary word ("eyJ" begins every signed token)
  std::size_t longest = 0;
  for (const auto& s : *values) {
    for (std::size_t n = std::min(s.size(), head.size()); n >= kMinSecretBytes && n > longest; --n) {
      if (std::string_view(head).substr(head.size() - n) == std::string_view(s).substr(0, n)) {
        longest = n;
        break;
      }
    }
  }
  if (longest > 0) head.replace(head.size() - longest, longest, kRedactedMark);
  return head;
}

// The set made from both lists, under the lock.
void publish(Held& h) {
  std::vector<std::string> values = h.given;
  values.insert(values.end(), h.presented.begin(), h.presented.end());
  values.erase(
      std::remove_if(values.begin(), values.end(), [](const std::string& v) { return v.size() < kMinSecretBytes; }),
      values.end());
  // longest first: a key that holds a shorter one is replaced whole
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  h.values = std::make_shared<const std::vector<std::string>>(std::move(values));
}

void set_secret_values(std::vector<std::string> values) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  h.given = std::move(values);
  publish(h);
}

void add_secret_value(std::string value) {
  if (value.size() < kMinSecretBytes) return;
  Held& h = held();
  std::lock_guard lock(h.mutex);
  if (std::find(h.presented.begin(), h.presented.end(), value) != h.presented.end()) return;
  h.presented.push_back(std::move(value));
  if (h.presented.size() > kMaxPresentedValues) h.presented.pop_front();
  publish(h);
}

std::shared_ptr<const std::vector<std::string>> secret_values() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  return h.values;
}

bool may_hold_secret_value(std::string_view text) {
  const auto values = secret_values();
  if (values->empty()) return false;
  return std::any_of(values->begin(), values->end(),
                     [&](const std::string& s) { return text.find(s) != std::string_view::npos; });
}

std::string redact_secret_values(std::string text) {
  const auto values = secret_values();
  if (values->empty()) return text;
  return replace_secret_values(std::move(text), *values);
}

}  // namespace corvanta::redaction
