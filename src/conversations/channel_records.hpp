#pragma once
// The records a channel produces and that cross the command surface: the scope of a read, a
// read conversation, a channel's status, the descriptor sent to the interface, and the error
// of a channel operation. The registry and the contract build on these.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/model.hpp"
#include "framework/json.hpp"

namespace morvik_lib::channel {

struct ChannelError {
    enum class Kind { UnknownChannel, UnsupportedScope, Other };
    Kind kind = Kind::Other;
    std::string value; // the id, the scope name, or the back-end's message

    static ChannelError unknown_channel(std::string id) {
        return {Kind::UnknownChannel, std::move(id)};
    }
    static ChannelError unsupported_scope(std::string name) {
        return {Kind::UnsupportedScope, std::move(name)};
    }
    static ChannelError other(std::string message) { return {Kind::Other, std::move(message)}; }

    std::string display() const; // the text the interface shows
    bool operator==(const ChannelError&) const = default;
};

// How much of a conversation to read.
class Scope {
public:
    enum Value : std::uint8_t { Auto, Channel, Thread, Selected, Entire, FocusedConversation };

    constexpr Scope(Value value) : m_value(value) {} // NOLINT: implicit on purpose
    static std::expected<Scope, ChannelError> parse(std::string_view name); // exact names only
    std::string_view name() const;
    constexpr Value value() const { return m_value; }
    constexpr bool operator==(const Scope&) const = default;

private:
    Value m_value;
};

enum class ConversationKind { Dm, Group };
std::string_view kind_name(ConversationKind kind);

enum class Platform { Macos, Windows };
std::string_view platform_name(Platform platform);

// What the chat app currently shows.
struct Surface {
    enum class Kind { Unknown, Conversation, Unsupported };
    Kind kind = Kind::Unknown;
    ConversationKind conversation = ConversationKind::Dm; // for Kind::Conversation
    std::string reason;                                   // for Kind::Unsupported

    static Surface unknown() { return {}; }
    static Surface of_conversation(ConversationKind k) { return {Kind::Conversation, k, {}}; }
    static Surface unsupported(std::string why) {
        return {Kind::Unsupported, ConversationKind::Dm, std::move(why)};
    }
    bool operator==(const Surface&) const = default;
};

struct Coverage {
    bool found = false;
    std::uint64_t read = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const Coverage&) const = default;
};

struct ConversationRead {
    bool trusted = true;
    std::int32_t pid = 0; // 0 when no process was found
    std::optional<std::string> conversation;
    std::optional<ConversationKind> kind;
    Scope scope = Scope::Auto; // the scope actually read
    std::vector<model::Message> messages;
    std::string note;
    Coverage coverage;
    std::optional<std::string> current_user;
    bool operator==(const ConversationRead&) const = default;
};

// A read that ended before any message was looked at: found, nothing read, `note` told.
ConversationRead empty_read(bool trusted, std::string_view note, Scope scope = Scope::Auto);

// Default-constructed, this is the contract's default status: trusted, running, surface
// unknown, no pid, empty note and link.
struct ConversationStatus {
    bool trusted = true;
    bool running = true;
    std::optional<std::int32_t> pid;
    Surface surface;
    std::string note;
    std::string settings_url;
    bool operator==(const ConversationStatus&) const = default;
};

struct ChannelSpecDto {
    std::string id;
    std::string display_name;
    std::vector<std::string> scopes;
    bool has_threads = false;
    bool has_dm_group = false;
    bool streams_full = false;
    bool needs_status = false;
    bool reads_reactions = false;
    std::string default_scope;
    bool keeps_popup_open = false;
    bool needs_ax_permission = false;
    std::vector<Platform> platforms;
    bool operator==(const ChannelSpecDto&) const = default;
};

framework::Json to_json(const Surface& surface);
framework::Json to_json(const Coverage& coverage);
framework::Json to_json(const ConversationRead& read);
framework::Json to_json(const ConversationStatus& status);
framework::Json to_json(const ChannelSpecDto& dto);

} // namespace morvik_lib::channel
