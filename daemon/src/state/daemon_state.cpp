/*
 * Makes the parts that a state needs from its first moment, such as the event channel, the task
 * locks and the shutdown token. Start-up or a test fills the other shared handles, which are null
 * until then.
 */
#include "state/daemon_state.h"

#include <cstdio>
#include <cstdlib>

#include "auth/auth.h"
#include "corvanta/config/providers.h"
#include "corvanta/project_registry/project_colors.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "events/event_bus.h"
#include "loop_guard/loop_guard.h"
#include "prompts/plugin_registry.h"
#include "prompts/prompt_library.h"
#include "state/chat_turns.h"
#include "state/node_registry.h"
#include "state/task_board.h"

namespace corvanta::daemon {

// Members are initialised in the order the struct declares them, so event_sender must stay
// declared before event_bus, which dereferences it.
DaemonState::DaemonState()
    : event_sender(std::make_shared<const events::EventSender>(events::make_event_channel())),
      event_bus(std::make_shared<events::EventBus>(*event_sender)),
      task_locks(std::make_shared<TaskLocks>()),
      active_tasks(std::make_shared<ActiveTasks>()),
      active_generations(std::make_shared<ActiveGenerations>()),
      loop_guard(std::make_shared<loop_guard::LoopGuard>()),
      redaction_values(std::make_shared<runtime::RwLock<std::vector<std::string>>>()),
      node_registry(std::make_shared<NodeRegistry>()),
      prompt_library(std::make_shared<prompts::PromptLibrary>()),
      plugin_registry(std::make_shared<prompts::PluginRegistry>()),
      shutdown_token(std::make_shared<const runtime::CancellationToken>()),
      exit_process([] {
        // _Exit need not write out buffered stdio, and it runs no destructors or atexit handlers,
        // so the flush has to come first.
        std::fflush(nullptr);
        std::_Exit(0);
      }) {}

DaemonState::~DaemonState() = default;

}  // namespace corvanta::daemon
