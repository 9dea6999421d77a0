#pragma once
// The shadow checkpoint repository: before the agent changes a file, a
// snapshot of it goes into a private git repository inside the project,
// <project>/.corvanta/.checkpoints, so that the change can be undone. Each
// snapshot is one commit tagged "cp-{session}-{tool call}" whose tree holds
// exactly the files recorded with that checkpoint; a file that did not exist
// yet is marked beside the snapshots, by an entry of its own under the
// store's folder, never in the file's place. The project's files are read
// and written beneath its root (files::ProjectRoot); .corvanta and
// .corvanta/.checkpoints are refused when either is a link.
//
// Git runs as a child process with its arguments one by one, pointed at the
// shadow repository explicitly, so the project's own repository is never
// touched. Every operation blocks until its last child has ended: call it
// from the blocking pool. Failures throw std::runtime_error with a message.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::agent::checkpoints {

// The store's folder relative to the project's root. Files below it are the
// store's own: the file tools and the project's file view never serve them.
inline constexpr std::string_view kStoreFolder = ".corvanta/.checkpoints";

// What a snapshot held for a file that did not exist (21 bytes, no line
// end), in checkpoints made before new files were marked beside the
// snapshots: such a checkpoint still reads as it did.
inline constexpr std::string_view kNewFileMarker = "[CHECKPOINT:NEW_FILE]";

// The handle of one project's shadow repository. Making one touches no file.
struct CheckpointManager {
  explicit CheckpointManager(std::filesystem::path project_root);

  std::filesystem::path shadow_dir;  // project_root / ".corvanta" / ".checkpoints"
  std::filesystem::path project_root;
  bool initialized = false;  // this handle found or made the repository
};

// One checkpointed tool call.
struct CheckpointRecord {
  std::string tag;         // checkpoint_tag(session_id, tool_call_id)
  std::string session_id;  // or "unknown"
  std::string tool_call_id;
  std::string tool_name;                     // write_file or edit_file
  std::vector<std::filesystem::path> files;  // the paths the call is about to change
};

// A snapshot taken, as the one who keeps the list of checkpoints learns it.
struct TakenCheckpoint {
  std::string tag;  // the checkpoint's id
  std::string session_id;
  std::string tool_name;
  std::filesystem::path project_root;
  std::vector<std::string> files;     // as the call named them
  std::optional<std::string> commit;  // the tag's commit
  std::vector<std::string> created;   // of `files`, those that did not exist yet
};

// "cp-{session}-{tool call}".
std::string checkpoint_tag(std::string_view session_id, std::string_view tool_call_id);
// Whether `tag` may name a checkpoint: "cp-" then letters, digits, '-', '_'
// and '.', without "..", not ending in '.' or ".lock" (git's own rules).
bool is_checkpoint_tag(std::string_view tag);

// Snapshots each of `paths` (relative paths are taken from the project
// root) and commits it under record.tag, moving a tag of that name. The
// file is read beneath the root and goes straight into the repository's
// objects. A path outside the project, inside a .git folder or the store,
// one that is not a regular file and the daemon's own files are refused
// ("cannot checkpoint {}: {}"): no checkpoint is made. Creates the shadow
// repository on first use.
// Returns the tag. Throws for a tag that is_checkpoint_tag refuses ("Invalid
// checkpoint tag '{}'"), "Failed to init shadow repo: {}", "git init failed:
// {}", "Checkpoint commit failed: {}", "Checkpoint tag failed: {}", and the
// file system's errors.
// `created`, when given, gets the paths (as named) of the files that did
// not exist yet: a rollback to the checkpoint deletes them.
std::string create_checkpoint(CheckpointManager& manager, const std::vector<std::filesystem::path>& paths,
                              const CheckpointRecord& record, std::vector<std::filesystem::path>* created = nullptr);

// Removes the lock files (HEAD.lock, index.lock, refs/**/*.lock, ...) and
// private index files that a git of the store killed mid-way left in the
// checkpoint store of `project_root`, one log line each: with one of them
// there, every later checkpoint would fail. Runs under the store's lock, so
// no git of this process is working on the store meanwhile; the daemon
// calls it at start, after the children of its last run were ended. It
// searches the whole .git but its objects; create_checkpoint() looks
// before each checkpoint only where the store's own gits lock (.git's own
// files, the branch's lock, its tag's lock), and through every ref only
// after a git of the store was stopped or a lock was found there. Returns
// the paths removed, relative to the store's .git; none when there is no
// store.
std::vector<std::string> remove_stale_store_locks(const std::filesystem::path& project_root);

// The tags "cp-{session}-*" in git's order; empty when `shadow_dir` holds no
// repository. Throws "Invalid checkpoint session '{}'" for a session that
// could not be part of a tag, and "Failed to list tags: {}".
std::vector<std::string> list_checkpoint_tags(const std::filesystem::path& shadow_dir, std::string_view session_id);

// Puts back the files recorded with `tag`, each as its snapshot held it: the
// bytes (and the executable bit), or no file for the new-file marker. All of
// them or none: every snapshot is read, every file as it is now is kept
// aside and every folder written in is checked for the rights a write
// needs before the first project file is written; a file that still fails
// then has the ones already changed put back as they were. Files are
// written (through a temporary file beside each) and removed beneath the
// project's root: one whose path now leads out (a folder turned into a
// link) is refused. Returns the paths, relative to the project root: none
// for a checkpoint that holds no file, which its callers tell as a failure
// (nothing was put back). Throws "Invalid checkpoint tag '{}'", "Shadow
// repo not initialized", "Checkpoint '{}' not found", "Failed to list
// checkpoint files: {}", "Failed to read checkpoint file {}: {}", and
// "Failed to restore {}: {}; nothing was changed" (with the files put back
// as before named in brackets); when a file changed could not be put back
// either, the text names each file and what happened to it instead:
// "...; restored from the checkpoint and not put back: {} ({why}); put back
// as before: {}; not touched: {}".
std::vector<std::filesystem::path> rollback_to_checkpoint(CheckpointManager& manager, std::string_view tag);
// rollback_to_checkpoint() of several checkpoints as one change, in the
// order given: a file that several of them hold ends as the last one holds
// it. Returns each file once.
std::vector<std::filesystem::path> rollback_to_checkpoints(CheckpointManager& manager,
                                                           const std::vector<std::string>& tags);

// The paths, relative to the project root, that a rollback to `tag` would
// write or remove; throws as rollback_to_checkpoint does before it writes.
std::vector<std::filesystem::path> checkpoint_files(CheckpointManager& manager, std::string_view tag);

// The commit a checkpoint's tag points at; none when the repository or the
// tag does not exist.
std::optional<std::string> checkpoint_commit(const std::filesystem::path& shadow_dir, std::string_view tag);

// What rolling back to `tag` would change, as a unified diff per file from
// the snapshot ("a/") to the project file now ("b/"); a file that did not
// exist then, or does not now, is compared with nothing. Empty when the
// files are as the checkpoint holds them. Throws as rollback_to_checkpoint
// does before it writes, and "Failed to diff checkpoint file {}: {}".
std::string diff_checkpoint(CheckpointManager& manager, std::string_view tag);

}  // namespace corvanta::agent::checkpoints
