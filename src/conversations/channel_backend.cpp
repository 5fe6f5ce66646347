/*
 * Forwards each channel call to the function of the same name in a borrowed Backend table, which
 * must outlive the channel. The `spec`, `read` and `insert` entries are used without a test, so a
 * table must fill them; the other entries may stay null, and then a fallback answers. Back-end
 * results that can fail pass through one helper, which changes only the error type.
 */
#include "conversations/channel_backend.hpp"

namespace morvik_lib::channels {
namespace {

// A back-end message becomes the channel's error word for word, without a prefix.
template <typename T>
std::expected<T, channel::ChannelError> as_channel_result(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(channel::ChannelError::other(std::move(result.error())));
    return std::move(*result);
}

} // namespace

const channel::ChannelSpec& BackendChannel::spec() const { return *m_backend->spec; }

std::expected<channel::ConversationRead, channel::ChannelError>
BackendChannel::read(channel::Scope scope) const {
    return as_channel_result(m_backend->read(scope));
}

std::expected<channel::ConversationRead, channel::ChannelError>
BackendChannel::read_full(std::uint64_t generation, const channel::CurrentGeneration& current,
                          const channel::ThreadProgress& progress) const {
    // The qualified name calls the base body directly; a plain virtual call would land here again
    // and recurse without end.
    if (!m_backend->read_full) return channel::Channel::read_full(generation, current, progress);
    return as_channel_result(m_backend->read_full(generation, current, progress));
}

std::expected<model::InsertResult, channel::ChannelError>
BackendChannel::insert(std::string_view text, bool group, bool simulator,
                       channel::Scope scope) const {
    return as_channel_result(m_backend->insert(text, group, simulator, scope));
}

channel::ConversationStatus BackendChannel::status() const {
    return m_backend->status ? m_backend->status() : channel::Channel::status();
}

std::optional<std::string> BackendChannel::focused_title() const {
    return m_backend->focused_title ? m_backend->focused_title()
                                    : channel::Channel::focused_title();
}

std::optional<std::string> BackendChannel::self_name() const {
    // No base call here, unlike the two methods above: a table without the function simply yields
    // no name.
    return m_backend->self_name ? m_backend->self_name() : std::nullopt;
}

void BackendChannel::clear_enhanced_ui() const {
    if (m_backend->clear_enhanced_ui) m_backend->clear_enhanced_ui();
}

} // namespace morvik_lib::channels
