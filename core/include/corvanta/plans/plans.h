#pragma once
// A project's plans, kept as files in <project>/.corvanta/plans:
//
//   plans/Features/<id>/plan.json      PlanMetadata
//   plans/Features/<id>/overview.md    the text (architecture.md for Builds)
//   plans/Features/<id>/flow.mermaid   one file per diagram (.mmd read too)
//   plans/<name>.md                    a loose plan: a Feature draft
//
// with the category folders Features, Builds, Refactors and Bugfixes, in
// that order everywhere. No cache and no lock: every call reads the files
// afresh, and every file is replaced whole. The folders are opened beneath
// the project with no link on the way (agent::own_folder): a cloned
// repository may ship any of them as a link elsewhere, and a read sees
// nothing there while a save is refused ("<path>" is a link: refused).
//
// Failures throw PlanError: a message for the user and the cause beneath it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/plans/plan_records.h"

namespace corvanta::plans {

class PlanError : public std::runtime_error {
 public:
  PlanError(std::string message, std::string cause = {})
      : std::runtime_error(std::move(message)), cause_(std::move(cause)) {}
  // The operating system's, the JSON reader's or the atomic write's text;
  // empty when there is none.
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

struct PlanDiagram {
  std::string name;                // the file stem
  std::string diagram_type;        // "flowchart", "sequence", ... or "unknown"
  std::string source;              // Mermaid text
  std::optional<std::string> svg;  // written when present, never read
  bool operator==(const PlanDiagram&) const = default;
};

struct Plan {
  std::string id;
  std::string name;
  PlanType plan_type = PlanType::Feature;
  PlanStatus status = PlanStatus::Draft;
  std::string content;
  std::filesystem::path path;  // below the plans root: "Features/<id>", or "<file>.md"
  std::vector<PlanDiagram> diagrams;
  std::vector<std::string> generated_tasks;
  std::optional<PlanDisclaimer> disclaimer;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::uint32_t version = 1;
};

// The plan in the first category that holds a folder of that id; none when
// no category does, or when the id is not one plain file name.
std::optional<Plan> find_plan(const std::filesystem::path& project, std::string_view id);

// Every plan folder of the four categories, then the loose plans, newest
// update first (ties keep that order). A plan folder that does not load is
// left out, and told in `unreadable` when given (its PlanError's words);
// only a category folder that cannot be listed fails.
std::vector<Plan> list_plans(const std::filesystem::path& project, std::vector<std::string>* unreadable = nullptr);

// Writes the plan's folder under the category of its type, with updated_at
// set to now (plan.json, a non-empty text, every diagram). The keys a person
// added to plan.json by hand are kept; a plan.json there that does not read
// is refused, never written over. Refuses an id or
// a diagram name that is not one plain file name before anything is written.
void save_plan(const std::filesystem::path& project, const Plan& plan);

// One plan folder, read as a plan of `category`.
Plan load_plan(const std::filesystem::path& project, const std::filesystem::path& folder, PlanType category);

// files::write_atomic with owner-only access (0600), and the texts a user
// sees: "Cannot write to a path without a parent directory", "Failed to
// create parent directory: {}", "Failed to create temporary file in {}",
// "Failed to write to temporary file", "Failed to sync file to disk",
// "Failed to persist temporary file to {}". The target is either as it was
// or wholly new.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The category folder of a type: "Features", "Builds", "Refactors", "Bugfixes".
std::string_view category_folder(PlanType type);

}  // namespace corvanta::plans
