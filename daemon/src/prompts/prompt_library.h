#pragma once
// The prompt library: reusable prompt templates that the user keeps, in
// creation order, behind one lock that every request holds for its whole
// run. The daemon's library is the file ~/.corvanta/prompt_library.json,
// which a person may edit while the daemon runs: the copy held here is
// brought up to date with it before every request, and a change is made to
// what the file holds and saved before the answer.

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

namespace corvanta::files {
class UserFile;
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
  // fails is answered 500 "Failed to save prompt library: ..." and nothing
  // of the change remains. A file that stops reading while the daemon runs
  // is left as it is: every request is answered 500 with words naming it.
  protocol::WsResponse list(const protocol::ProjectIdData& request) const;
  protocol::WsResponse create(const protocol::CreatePromptData& request);
  protocol::WsResponse update(const protocol::UpdatePromptData& request);
  protocol::WsResponse remove(const protocol::PromptIdData& request);

  // A copy of every template, in order.
  std::vector<protocol::PromptTemplate> templates() const;

  // The library's file name in the global folder.
  static constexpr const char* kFileName = "prompt_library.json";

 private:
  // Brings prompts_ up to date with the file, under the lock; the words
  // of the answer when the file does not read.
  std::optional<std::string> sync() const;
  // Writes `next` and then makes it the library, under the lock; the
  // failure's words, if the save failed.
  std::optional<std::string> save(std::vector<protocol::PromptTemplate> next);

  mutable std::mutex mutex_;
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::vector<protocol::PromptTemplate> prompts_;
  // The file, once open() named it; its note says where an unreadable file
  // of this run's start went, told by PromptList until the next save.
  std::unique_ptr<files::UserFile> file_;
};

// The file form of a library: one compact JSON array of template objects.
std::string write_prompt_file(const std::vector<protocol::PromptTemplate>& prompts);
// Reads that form; false with the reader's text in `err` when it does not read.
bool read_prompt_file(std::string_view text, std::vector<protocol::PromptTemplate>& out, std::string& err);

}  // namespace corvanta::daemon::prompts
