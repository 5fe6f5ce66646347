#pragma once
// A plain-text record of each detection call, appended to "reminder-debug.txt" while the entry
// "DEBUG_EXPORT" exists in the application's log folder. The records hold private
// conversations, so the folder is made 0700 and the file 0600.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "llm/ai.hpp"
#include "reminders/reminder_loop.hpp"

namespace morvik_lib::reminder_export {

// The block as appended; `now_local` is "YYYY-MM-DD hh:mm:ss".
std::string render_block(std::string_view now_local, std::string_view model,
                         std::string_view endpoint, std::string_view transcript,
                         const std::vector<ai::ChatMessage>& prompt,
                         const framework::Result<std::string>& outcome,
                         const std::vector<reminder_loop::DetectedDraft>& drafts);
// Quoted, with \" \\ \n \r \t and \u{..} for other control characters.
std::string debug_quote(std::string_view text);

// Every failure ends the export silently.
void export_detect(std::string_view model, std::string_view endpoint, std::string_view transcript,
                   const std::vector<ai::ChatMessage>& prompt,
                   const framework::Result<std::string>& outcome,
                   const std::vector<reminder_loop::DetectedDraft>& drafts);

} // namespace morvik_lib::reminder_export
