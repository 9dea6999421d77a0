#pragma once
// Microphone permission on Linux: the system keeps no such decision, so the
// program keeps the user's own in an owner-only file of the application's
// data folder and asks once, with the usage text, while it is undecided.
// The web view's requests for the microphone are granted only when the
// decision is "granted".

#include <filesystem>
#include <functional>
#include <string_view>

namespace corvanta::desktop::app {

inline constexpr std::string_view kMicUsageText =
    "Corvanta uses your microphone for speech-to-text transcription in the chat.";

enum class MicDecision { undecided, granted, denied };

// files::app_data_dir() / "microphone-permission", holding "granted" or "denied".
std::filesystem::path mic_decision_path();
// Anything else in the file, or none, is undecided.
MicDecision read_mic_decision();
void write_mic_decision(bool granted);

// Shows the question and calls `answer` once with the user's choice. An
// answer that is dropped unanswered counts as a refusal that is not kept.
using MicPrompt = std::function<void(std::function<void(bool)> answer)>;
// The window system installs its dialog here at start-up.
void set_mic_prompt(MicPrompt prompt);

// Calls `done` exactly once with whether the microphone may be used,
// without holding a thread while the user decides. A failure on the way
// (no prompt, a prompt that throws or drops its answer) answers false.
void request_microphone_permission(std::function<void(bool)> done);

}  // namespace corvanta::desktop::app

// 1 when the microphone may be used, else 0; blocks until the user has
// decided, so never call it on the window system's thread.
extern "C" int corvanta_request_mic_permission(void);
