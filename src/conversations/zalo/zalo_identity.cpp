/*
 * Takes one snapshot of the app's window, without frames, and searches it for the name marked with
 * "bạn"; the overload without reads makes its own and passes them on, so both share one search.
 */
#include "conversations/zalo/zalo_identity.hpp"

#include "conversations/ax.hpp"
#include "conversations/own_name.hpp"
#include "conversations/zalo/zalo_reader.hpp"

namespace morvik_lib::zalo_identity {

std::optional<std::string> zalo_self_name() {
    ax::Reads reads;
    return zalo_self_name(reads);
}

std::optional<std::string> zalo_self_name(ax::Reads& reads) {
    const auto [pid, application] = ax::open_electron_app(zalo_reader::zalo_pid);
    // Nothing to read from gives no name, not an error.
    if (!application) return std::nullopt;
    const ax::Element root = ax::window_or_app(*application);
    std::size_t budget = ax::k_snapshot_budget;
    const auto snapshot =
        ax::snapshot_subtree_inner(reads, root, ax::k_snapshot_depth, budget, ax::Frames::without);
    return own_name::find_self_name(snapshot, "bạn");
}

} // namespace morvik_lib::zalo_identity
