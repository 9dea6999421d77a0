#pragma once
// Puts the chat road's guard rails into the turn's hooks: the budget gate,
// image descriptions, the history check, the provider breakers, the
// recovery rules and the after-turn work (accounting, credits, title,
// search indexing, memories). Start-up calls it once, before the first
// message.

namespace corvanta::daemon::handlers::chat {

struct ChatHooks;
void install_chat_rails(ChatHooks& hooks);

}  // namespace corvanta::daemon::handlers::chat
