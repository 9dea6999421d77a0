/*
 * Holds the prompt templates in memory beside the user's JSON file and keeps the two in step. Each
 * request takes the lock and syncs from the file first, so edits made outside the daemon are seen;
 * a change is then made on a copy of the list and handed to save. Save writes the file before it
 * replaces the list in memory, so a failed write changes neither answer nor state. Until open has
 * set a file, the library works in memory alone.
 */
#include "prompts/prompt_library.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/config/startup.h"
#include "corvanta/files/files.h"
#include "corvanta/files/user_file.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/utf8.h"
#include "prompts/clock_texts.h"
#include "prompts/settings_values.h"

namespace corvanta::daemon::prompts {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::prompts::prompt_library"); }

protocol::WsResponse not_found(const std::string& id) {
  return protocol::error_response(404, fmt::format("Prompt '{}' not found", id), true);
}

std::string save_failure_text(const std::string& why) { return fmt::format("Failed to save prompt library: {}", why); }

protocol::WsResponse prompt_id_response(protocol::ResponseKind kind, std::string id) {
  return protocol::WsResponse{{kind, protocol::PromptIdData{std::move(id)}}};
}

// Brings `prompts` up to date with the library's file when it changed; false
// with the reader's words in `why` when it does not read (UTF-8, a JSON
// array of templates), `prompts` then left as it was.
bool sync_prompts(files::UserFile& file, std::vector<protocol::PromptTemplate>& prompts, std::string& why);

}  // namespace

// Save calls this for the old list and for the new one, so the two texts differ only where the
// templates do.
std::string write_prompt_file(const std::vector<protocol::PromptTemplate>& prompts) {
  return write_record_list(prompts, protocol::write_prompt_template_data_object);
}

bool read_prompt_file(std::string_view text, std::vector<protocol::PromptTemplate>& out, std::string& err) {
  return read_record_list(text, protocol::read_prompt_template_data, out, err);
}

namespace {

bool sync_prompts(files::UserFile& file, std::vector<protocol::PromptTemplate>& prompts, std::string& why) {
  // The reader callback reports trouble by throwing, and the text of that failure comes back in
  // `bad`. It decodes into a list of its own, so a file that breaks off halfway never leaves a
  // partial list in `prompts`.
  auto bad = files::read_user_file_into(
      file, prompts,
      [](std::string_view text) {
        // Tested before the JSON is parsed, so a wrongly encoded file is reported as such and not
        // as a syntax error.
        if (!text::is_valid_utf8(text)) throw std::runtime_error("stream did not contain valid UTF-8");
        std::vector<protocol::PromptTemplate> read;
        std::string err;
        if (!read_prompt_file(text, read, err)) throw std::runtime_error(err);
        return read;
      },
      std::vector<protocol::PromptTemplate>{});
  if (!bad) return true;
  why = std::move(*bad);
  return false;
}

}  // namespace

PromptLibrary::PromptLibrary(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()) {}

PromptLibrary::~PromptLibrary() = default;

// Returns a path only when an unreadable file was moved away. An empty result covers two outcomes:
// the file was read, or it could neither be read nor moved, in which case later requests report
// it.
std::optional<std::filesystem::path> PromptLibrary::open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // The earlier file and its templates go first, so opening again never mixes two libraries.
  file_.reset();
  prompts_.clear();
  files::remove_stale_temporaries(file);
  // Held locally while its fate is open; each of the three ways out hands it to `file_`.
  auto keeper = std::make_unique<files::UserFile>(file, "prompt library");
  std::string why;
  try {
    if (sync_prompts(*keeper, prompts_, why)) {
      file_ = std::move(keeper);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    // A thrown failure joins the path of a file that does not decode: both leave their reason in
    // `why` and go on to the move.
    why = e.what();
  }
  try {
    auto aside = config::move_aside(file);
    lg().warn("The prompt library {} does not read ({}): moved to {}, starting empty", file.string(), why,
              aside.string());
    // The note makes list answer with this text instead of the prompts while it is set, so the
    // user learns where the old file went. Create, update and remove do not look at it.
    keeper->set_note(
        fmt::format("The prompt library {} could not be read ({}); it was kept as {} and a new library starts",
                    file.string(), why, aside.string()));
    file_ = std::move(keeper);
    return aside;
  } catch (const std::exception& e) {
    // saving over it would lose the templates it may still hold: every
    // request says so until the file is mended
    lg().error("The prompt library {} does not read ({}) and cannot be moved aside ({})", file.string(), why, e.what());
    // The file is kept set on purpose. With `file_` null, sync would report success and save would
    // change memory only, so the trouble would stay hidden.
    file_ = std::move(keeper);
    return std::nullopt;
  }
}

// The caller must hold the lock: although const, this may replace `prompts_`. The result is empty
// on success and otherwise holds the text to answer with.
std::optional<std::string> PromptLibrary::sync() const {
  if (!file_) return std::nullopt;
  std::string why;
  if (sync_prompts(*file_, prompts_, why)) return std::nullopt;
  return files::unreadable_user_file(*file_, why);
}

// Call with the lock held and after a good sync, since the merge below takes `prompts_` as the
// decoded form of the text now in the file.
std::optional<std::string> PromptLibrary::save(std::vector<protocol::PromptTemplate> next) {
  if (file_) {
    try {
      // `prompts_` is still the old list at this point. The merge gets the original text, the old
      // list as written by the daemon and the new one, and compares the first two to find what the
      // daemon did not write itself.
      std::string text = write_prompt_file(next);
      // what a person put in the file that the library does not know stays
      if (const auto& original = file_->text())
        text = json::keep_unknown_members(*original, write_prompt_file(prompts_), text, false);
      file_->write(text);
    } catch (const std::exception& e) {
      lg().warn("Saving the prompt library {} failed: {}", file_->path().string(), e.what());
      return save_failure_text(e.what());
    }
  }
  // Reached only after the write succeeded or when there is no file, so memory never runs ahead of
  // the disk.
  prompts_ = std::move(next);
  return std::nullopt;
}

protocol::WsResponse PromptLibrary::list(const protocol::ProjectIdData&) const {
  std::lock_guard lock(mutex_);
  if (auto bad = sync()) return protocol::error_response(500, *bad, true);
  if (file_ && file_->note()) return protocol::error_response(500, *file_->note(), true);
  // the project is not a filter: the library is the user's, not a project's
  return protocol::WsResponse{{protocol::ResponseKind::PromptList, protocol::PromptListData{prompts_}}};
}

std::vector<protocol::PromptTemplate> PromptLibrary::templates() const {
  std::lock_guard lock(mutex_);
  // The result is ignored: if the file no longer reads, the caller gets the last list that did.
  sync();
  return prompts_;
}

protocol::WsResponse PromptLibrary::create(const protocol::CreatePromptData& request) {
  std::lock_guard lock(mutex_);
  if (auto bad = sync()) return protocol::error_response(500, *bad, true);
  const text::Timestamp now = not_before_epoch(clock_->now());
  // With prompt-1000 taken, a second prompt made at millisecond 1000 becomes prompt-1001. The sync
  // just before brings in ids added to the file by hand, so those are avoided too.
  std::string id = unique_millis_id("prompt-", epoch_millis(now), [&](const std::string& candidate) {
    return std::any_of(prompts_.begin(), prompts_.end(), [&](const auto& p) { return p.id == candidate; });
  });
  // Whole seconds only, while the id keeps milliseconds. One text serves for both times of the new
  // template, so they start out equal.
  const std::string at = text::format_rfc3339(now, {.fraction_digits = 0});
  // The new template goes into a copy; if save fails, the copy is dropped and `prompts_` still
  // matches the file.
  std::vector<protocol::PromptTemplate> next = prompts_;
  next.push_back(
      protocol::PromptTemplate{id, request.name, request.content, request.variables, request.category, 0, at, at});
  if (auto failure = save(std::move(next))) return protocol::error_response(500, *failure, true);
  return prompt_id_response(protocol::ResponseKind::PromptCreated, std::move(id));
}

protocol::WsResponse PromptLibrary::update(const protocol::UpdatePromptData& request) {
  std::lock_guard lock(mutex_);
  if (auto bad = sync()) return protocol::error_response(500, *bad, true);
  std::vector<protocol::PromptTemplate> next = prompts_;
  auto it = std::find_if(next.begin(), next.end(), [&](const auto& p) { return p.id == request.prompt_id; });
  if (it == next.end()) return not_found(request.prompt_id);
  // Each field is optional and a missing one keeps its value: a request with only a name changes
  // the name and the update time. An empty text counts as given and does replace the old one.
  if (request.name) it->name = *request.name;
  if (request.content) it->content = *request.content;
  if (request.variables) it->variables = *request.variables;
  // a category once set is changed, never removed: null means "keep"
  if (request.category) it->category = *request.category;
  // Refreshed even when the request carried no field, so an update of a known id always reaches
  // the file.
  it->updated_at = text::format_rfc3339(not_before_epoch(clock_->now()), {.fraction_digits = 0});
  if (auto failure = save(std::move(next))) return protocol::error_response(500, *failure, true);
  return prompt_id_response(protocol::ResponseKind::PromptUpdated, request.prompt_id);
}

protocol::WsResponse PromptLibrary::remove(const protocol::PromptIdData& request) {
  std::lock_guard lock(mutex_);
  if (auto bad = sync()) return protocol::error_response(500, *bad, true);
  std::vector<protocol::PromptTemplate> next = prompts_;
  const auto gone = std::erase_if(next, [&](const auto& p) { return p.id == request.prompt_id; });
  // Returned before save, so an unknown id neither rewrites the file nor touches the list.
  if (gone == 0) return not_found(request.prompt_id);
  if (auto failure = save(std::move(next))) return protocol::error_response(500, *failure, true);
  return prompt_id_response(protocol::ResponseKind::PromptDeleted, request.prompt_id);
}

}  // namespace corvanta::daemon::prompts
