#pragma once
// The prompt library: reusable prompt templates that the user keeps, in
// creation order, behind one lock that every request holds for its whole
// run. The daemon's library is saved to ~/.corvanta/prompt_library.json
// after every change and read back at start-up.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/prompts.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::daemon::prompts {

class PromptLibrary {
 public:
  // An empty library without a file; ids and times come from `clock`
  // (the system's when null).
  explicit PromptLibrary(std::shared_ptr<runtime::Clock> clock = nullptr);
  ~PromptLibrary();
  PromptLibrary(const PromptLibrary&) = delete;
  PromptLibrary& operator=(const PromptLibrary&) = delete;

  // Takes the templates saved in `file` and saves every later change there.
  // A missing file gives an empty library; a file that does not read (not
  // UTF-8, not a JSON array of templates) is moved aside, so that the next
  // save cannot overwrite it, and the library starts empty: until the
  // first save after it, PromptList answers an Error that names the copy.
  // Returns where an unreadable file was moved, if one was.
  std::optional<std::filesystem::path> open(const std::filesystem::path& file);

  // The four requests. Changes are saved before the answer: a save that
  // fails is answered 500 "Failed to save prompt library: ..." and the
  // change stays in memory, except a save refused because the file would
  // be too large to read back: that change is undone.
  protocol::WsResponse list(const protocol::ProjectIdData& request) const;
  protocol::WsResponse create(const protocol::CreatePromptData& request);
  protocol::WsResponse update(const protocol::UpdatePromptData& request);
  protocol::WsResponse remove(const protocol::PromptIdData& request);

  // A copy of every template, in order.
  std::vector<protocol::PromptTemplate> templates() const;

  // The library's file name in the global folder.
  static constexpr const char* kFileName = "prompt_library.json";

 private:
  struct SaveFailure {
    std::string text;
    bool too_large = false;  // the file would pass the reader's limit
  };
  // Writes the whole list, under the lock; how it failed, if it did.
  std::optional<SaveFailure> save();

  mutable std::mutex mutex_;
  std::shared_ptr<runtime::Clock> clock_;
  std::vector<protocol::PromptTemplate> prompts_;
  std::optional<std::filesystem::path> file_;
  // Why the file of this run's start did not read and where it went, told
  // by PromptList until the next save.
  std::optional<std::string> unreadable_;
};

// The file form of a library: one compact JSON array of template objects.
std::string write_prompt_file(const std::vector<protocol::PromptTemplate>& prompts);
// Reads that form; false with the reader's text in `err` when it does not read.
bool read_prompt_file(std::string_view text, std::vector<protocol::PromptTemplate>& out, std::string& err);

}  // namespace corvanta::daemon::prompts
