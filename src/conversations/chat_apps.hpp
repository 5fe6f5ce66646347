#pragma once
// The table of the chat apps: per app its id, its name, the process names it runs under, its
// channel and whether reminders follow it. Every list of the apps on the native side reads it:
// the channel lookup and `list_channels`, the popup's frontmost test, the reminder sources and
// the focus test, and the settings' last source. Adding an app is its folder and one row here.
#include <optional>
#include <span>
#include <string_view>

#include "conversations/ax.hpp"
#include "conversations/channel.hpp"

namespace morvik_lib::chat_apps {

struct ChatApp {
    // The channel's id: the commands' app argument, the settings' last source and the first part
    // of a reminder's conversation key.
    std::string_view id;
    // As the interface shows it, and as `open -a` launches it.
    std::string_view name;
    // The names `pgrep -x` is asked for, in order, by the frontmost test; none: never in front.
    std::span<const std::string_view> processes;
    const channel::Channel* channel = nullptr;
    // The reminder loop follows its conversations and the reminders window lists its items.
    bool reminder_source = false;

    // The centre of its focused window while it is the frontmost application: the first of its
    // process names that answers. Blocking (a child process, accessibility).
    std::optional<ax::Point> frontmost() const;
    channel::ChannelSpecDto to_dto() const;
};

// Every app, in the order the frontmost test asks them and `list_channels` lists them.
std::span<const ChatApp> all();
// The row whose id equals `id` exactly.
const ChatApp* find(std::string_view id);
// The same among the reminder sources only.
const ChatApp* find_source(std::string_view id);

} // namespace morvik_lib::chat_apps
