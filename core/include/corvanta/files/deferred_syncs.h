#pragma once
// Writes whose syncs wait until later, for a program's start-up:
//
//   files::DeferredSyncs syncs;
//   files::write_atomic(token_file, token, 0600);  // in place, not synced yet
//   ...                                            // start serving
//   syncs.sync();

#include <filesystem>
#include <vector>

#include "corvanta/files/files.h"

namespace corvanta::files {

// The syncs of a start-up's writes, made once the program serves. While
// one lives on a thread, write_atomic() with Durability::machine on that
// thread leaves its two syncs out and notes the file: the file is in place
// at once, whole, and survives the process's death meanwhile, as with
// Durability::process. sync() then syncs each noted file and each of their
// folders once (the end of its life does too, quietly). Scopes nest: an
// inner one hands its files to the outer one when it ends unsynced.
class DeferredSyncs {
 public:
  DeferredSyncs();
  ~DeferredSyncs();
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;

  // The files noted and not synced yet, in the order written (each once).
  const std::vector<std::filesystem::path>& pending() const { return files_; }
  // Syncs them and their folders; a file gone meanwhile is skipped. Throws
  // std::system_error naming the first that failed, after trying them all.
  // Later writes on the thread sync at once.
  void sync();

 private:
  friend void note_deferred(const std::filesystem::path& path);
  std::vector<std::filesystem::path> files_;
  DeferredSyncs* outer_ = nullptr;
  bool ended_ = false;
};

}  // namespace corvanta::files
