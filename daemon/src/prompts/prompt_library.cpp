#include "prompts/prompt_library.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/config/startup.h"
#include "corvanta/files/files.h"
#include "corvanta/json/fields.h"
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

}  // namespace

std::string write_prompt_file(const std::vector<protocol::PromptTemplate>& prompts) {
  return write_record_list(prompts, protocol::write_prompt_template_data_object);
}

bool read_prompt_file(std::string_view text, std::vector<protocol::PromptTemplate>& out, std::string& err) {
  return read_record_list(text, protocol::read_prompt_template_data, out, err);
}

PromptLibrary::PromptLibrary(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()) {}

PromptLibrary::~PromptLibrary() = default;

std::optional<std::filesystem::path> PromptLibrary::open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  file_ = file;
  prompts_.clear();
  files::remove_stale_temporaries(file);
  std::string why;
  try {
    const std::string text = text::read_utf8_file(file);
    if (read_prompt_file(text, prompts_, why)) return std::nullopt;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    why = e.what();
  }
  try {
    auto aside = config::move_aside(file);
    lg().warn("The prompt library {} does not read ({}): moved to {}, starting empty", file.string(), why,
              aside.string());
    unreadable_ = fmt::format("The prompt library {} could not be read ({}); it was kept as {} and a new library starts",
                              file.string(), why, aside.string());
    return aside;
  } catch (const std::exception& e) {
    // saving over it would lose the templates it may still hold
    lg().error("The prompt library {} does not read ({}) and cannot be moved aside ({}): it is not saved this run",
               file.string(), why, e.what());
    file_.reset();
    return std::nullopt;
  }
}

std::optional<PromptLibrary::SaveFailure> PromptLibrary::save() {
  if (!file_) return std::nullopt;
  try {
    files::write_atomic(*file_, write_prompt_file(prompts_), 0600);
    unreadable_.reset();
    return std::nullopt;
  } catch (const std::system_error& e) {
    lg().warn("Saving the prompt library {} failed: {}", file_->string(), e.what());
    return SaveFailure{e.what(), e.code() == files::ReadError::too_large};
  } catch (const std::exception& e) {
    lg().warn("Saving the prompt library {} failed: {}", file_->string(), e.what());
    return SaveFailure{e.what()};
  }
}

protocol::WsResponse PromptLibrary::list(const protocol::ProjectIdData&) const {
  std::lock_guard lock(mutex_);
  if (unreadable_) return protocol::error_response(500, *unreadable_, true);
  // the project is not a filter: the library is the user's, not a project's
  return protocol::WsResponse{{protocol::ResponseKind::PromptList, protocol::PromptListData{prompts_}}};
}

std::vector<protocol::PromptTemplate> PromptLibrary::templates() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

protocol::WsResponse PromptLibrary::create(const protocol::CreatePromptData& request) {
  std::lock_guard lock(mutex_);
  const text::Timestamp now = not_before_epoch(clock_->now());
  std::string id = unique_millis_id("prompt-", epoch_millis(now), [&](const std::string& candidate) {
    return std::any_of(prompts_.begin(), prompts_.end(), [&](const auto& p) { return p.id == candidate; });
  });
  const std::string at = text::format_rfc3339(now, {.fraction_digits = 0});
  prompts_.push_back(
      protocol::PromptTemplate{id, request.name, request.content, request.variables, request.category, 0, at, at});
  if (auto failure = save()) {
    if (failure->too_large) prompts_.pop_back();
    return protocol::error_response(500, save_failure_text(failure->text), true);
  }
  return prompt_id_response(protocol::ResponseKind::PromptCreated, std::move(id));
}

protocol::WsResponse PromptLibrary::update(const protocol::UpdatePromptData& request) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(prompts_.begin(), prompts_.end(), [&](const auto& p) { return p.id == request.prompt_id; });
  if (it == prompts_.end()) return not_found(request.prompt_id);
  const protocol::PromptTemplate before = *it;
  if (request.name) it->name = *request.name;
  if (request.content) it->content = *request.content;
  if (request.variables) it->variables = *request.variables;
  // a category once set is changed, never removed: null means "keep"
  if (request.category) it->category = *request.category;
  it->updated_at = text::format_rfc3339(not_before_epoch(clock_->now()), {.fraction_digits = 0});
  if (auto failure = save()) {
    if (failure->too_large) *it = before;
    return protocol::error_response(500, save_failure_text(failure->text), true);
  }
  return prompt_id_response(protocol::ResponseKind::PromptUpdated, request.prompt_id);
}

protocol::WsResponse PromptLibrary::remove(const protocol::PromptIdData& request) {
  std::lock_guard lock(mutex_);
  const auto gone = std::erase_if(prompts_, [&](const auto& p) { return p.id == request.prompt_id; });
  if (gone == 0) return not_found(request.prompt_id);
  if (auto failure = save()) return protocol::error_response(500, save_failure_text(failure->text), true);
  return prompt_id_response(protocol::ResponseKind::PromptDeleted, request.prompt_id);
}

}  // namespace corvanta::daemon::prompts
