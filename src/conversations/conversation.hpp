#pragma once
// Shaping of read conversations: today's messages, the window handed to a reply action,
// transcripts, the roster of participants and one-line escaping. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"

namespace morvik_lib::conversation {

// The tail starting at the first message whose time reads as today; all when none does.
std::vector<model::Message> messages_today(const std::vector<model::Message>& messages);

// Channel reads keep only today's messages (coverage.read follows); other reads are unchanged.
channel::ConversationRead narrow_read_to_today(channel::ConversationRead read);

struct AnalyzableConversation {
    std::vector<model::Message> messages;
    std::optional<std::string> current_user;
    std::optional<channel::ConversationKind> kind;
    channel::Scope scope = channel::Scope::Auto;

    // The messages to send to the model for `action`.
    std::vector<model::Message> select(std::string_view action) const;
};

struct TranscriptOptions {
    bool time = false;      // "[time] author: text", "?" for a missing time or author
    bool reactions = false; // append rendered reactions; only together with time
    bool one_line = false;  // escape line breaks so each message stays on one line
};

std::string transcript(const std::vector<model::Message>& messages, TranscriptOptions options);
std::string render_reactions(const std::vector<model::Reaction>& reactions);
std::string roster(const std::vector<model::Message>& messages);
std::string one_line(std::string_view text);

} // namespace morvik_lib::conversation
