#pragma once
// The user's own display name in Zalo: the name written before "(bạn)" in its window.
#include <optional>
#include <string>

#include "conversations/ax_reads.hpp"

namespace morvik_lib::zalo_identity {

// None when Zalo is not running or no marker is found. Makes no trust check: without trust the
// snapshot is empty.
std::optional<std::string> zalo_self_name();
// Within a read: what the read already holds of the window is not asked again.
std::optional<std::string> zalo_self_name(ax::Reads& reads);

} // namespace morvik_lib::zalo_identity
