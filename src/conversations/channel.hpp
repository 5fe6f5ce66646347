#pragma once
// The contract every chat-app back-end implements, the descriptors that tell the interface what
// each channel can do, and the lookups over the chat-app table (conversations/chat_apps): three
// apps and the Simulator.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/channel_records.hpp"
#include "conversations/model.hpp"
#include "framework/json.hpp"

namespace morvik_lib::channel {

// One constant per channel, never changed at run time; its id and name are its row's in the
// chat-app table.
struct ChannelSpec {
    std::span<const Scope> scopes; // in the order a read accepts them
    std::span<const Platform> platforms;
    Scope default_scope = Scope::Auto;
    bool has_threads = false;
    bool has_dm_group = false;
    bool streams_full = false;
    bool needs_status = false;
    bool reads_reactions = false;
    bool keeps_popup_open = false;
    bool needs_ax_permission = false;
    // Only the reminder loop reads it (re-read every 30 ticks when set, else 10); never sent.
    bool slow_refresh = false;
    // Only the reminder loop reads it: a read whose title holds it is a direct message, and only
    // those always concern the user. Empty: the read's kind tells, and every read concerns them.
    std::string_view dm_title_marker{};

    bool offers(Scope scope) const;
};

// What a whole-thread read sends after each pass, and the shared counter it stops by.
using ThreadProgress = std::function<void(const framework::Json&)>;
using CurrentGeneration = std::function<std::uint64_t()>;

// The answer of a whole-thread read on a channel that has none.
inline constexpr std::string_view k_no_whole_thread =
    "This app's conversations have no whole thread to read.";

// Every operation is synchronous and may block for seconds; channels hold no state.
class Channel {
public:
    virtual ~Channel() = default;

    virtual const ChannelSpec& spec() const = 0;
    virtual std::expected<ConversationRead, ChannelError> read(Scope scope) const = 0;
    // The whole thread, read pass by pass, for a channel whose `ChannelSpec` streams whole
    // threads; it ends early, with what it has, once `current()` differs from `generation`.
    // Any other channel answers that it has no such read.
    virtual std::expected<ConversationRead, ChannelError>
    read_full(std::uint64_t generation, const CurrentGeneration& current,
              const ThreadProgress& progress) const;
    // `simulator`: the command's app id is "sim".
    virtual std::expected<model::InsertResult, ChannelError>
    insert(std::string_view text, bool group, bool simulator, Scope scope) const = 0;
    // Trusted, running, no pid, surface unknown, empty note and link.
    virtual ConversationStatus status() const { return {}; }
    virtual std::optional<std::string> focused_title() const { return std::nullopt; }
    virtual std::optional<std::string> self_name() const = 0;
    // The app's enhanced accessibility mode, which reads switch on, off again (unless a screen
    // reader needs it); an app without one does nothing.
    virtual void clear_enhanced_ui() const {}
};

// The channel whose id equals `id` exactly; else UnknownChannel carrying `id`.
std::expected<const Channel*, ChannelError> lookup(std::string_view id);

// Every chat app's enhanced accessibility mode off again, as the app quits or reminders pause.
void clear_enhanced_ui();

// The `list_channels` reply: every descriptor in the table's order.
framework::Json list_channels();

} // namespace morvik_lib::channel
