#pragma once
// The RunState handle through which the task tools report what they did:
// changelog entries for the run's owner to store.
//
//   auto [tx, rx] = runtime::make_unbounded_queue<persistence::ChangelogRecord>();
//   state.changelog_sender = std::make_shared<ChangelogSender>(ChangelogSender{tx});
//   while (auto entry = co_await rx.recv()) persistence::insert_changelog_entry(db, *entry);
//
// Kept apart from tool_channels.h: the changelog's records are generated in
// the persistence module, which builds on the agent module's records, so the
// agent module's own sources must not include them.

#include "corvanta/agent/chat_orchestrator/run_state.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/runtime/queue.h"

namespace corvanta::agent::chat_orchestrator {

struct ChangelogSender {
  runtime::UnboundedSender<persistence::ChangelogRecord> sender;
};

}  // namespace corvanta::agent::chat_orchestrator
