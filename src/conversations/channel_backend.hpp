#pragma once
// What the channels share: the scope and platform lists of their descriptors, and a
// channel made of a table of back-end functions. The table's channel turns a back-end's plain
// message into the channel error word for word, and gives the contract's default bodies where
// the table has no function.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "conversations/channel.hpp"

namespace morvik_lib::channels {

inline constexpr std::array k_thread_scopes{channel::Scope(channel::Scope::Auto),
                                            channel::Scope(channel::Scope::Channel),
                                            channel::Scope(channel::Scope::Thread)};
inline constexpr std::array k_conversation_scopes{channel::Scope(channel::Scope::Auto),
                                                  channel::Scope(channel::Scope::Selected),
                                                  channel::Scope(channel::Scope::Entire)};
inline constexpr std::array k_every_platform{channel::Platform::Macos, channel::Platform::Windows};
inline constexpr std::array k_macos_only{channel::Platform::Macos};

// One channel's back-end. Every function blocks as long as the back-end does.
struct Backend {
    const channel::ChannelSpec* spec = nullptr;
    std::expected<channel::ConversationRead, std::string> (*read)(channel::Scope scope) = nullptr;
    // Left out: no whole-thread read.
    std::expected<channel::ConversationRead, std::string> (*read_full)(
        std::uint64_t generation, const channel::CurrentGeneration& current,
        const channel::ThreadProgress& progress) = nullptr;
    std::expected<model::InsertResult, std::string> (*insert)(std::string_view text, bool group,
                                                              bool simulator,
                                                              channel::Scope scope) = nullptr;
    // Left out: no own name, the contract's default status and no focused title.
    std::optional<std::string> (*self_name)() = nullptr;
    channel::ConversationStatus (*status)() = nullptr;
    std::optional<std::string> (*focused_title)() = nullptr;
    void (*clear_enhanced_ui)() = nullptr;
};

class BackendChannel : public channel::Channel {
public:
    explicit constexpr BackendChannel(const Backend& backend) : m_backend(&backend) {}

    const channel::ChannelSpec& spec() const override;
    std::expected<channel::ConversationRead, channel::ChannelError>
    read(channel::Scope scope) const override;
    std::expected<channel::ConversationRead, channel::ChannelError>
    read_full(std::uint64_t generation, const channel::CurrentGeneration& current,
              const channel::ThreadProgress& progress) const override;
    std::expected<model::InsertResult, channel::ChannelError>
    insert(std::string_view text, bool group, bool simulator, channel::Scope scope) const override;
    channel::ConversationStatus status() const override;
    std::optional<std::string> focused_title() const override;
    std::optional<std::string> self_name() const override;
    void clear_enhanced_ui() const override;

private:
    const Backend* m_backend;
};

} // namespace morvik_lib::channels
