#include "conversations/slack/slack_identity.hpp"

#include "conversations/ax.hpp"
#include "conversations/own_name.hpp"
#include "conversations/slack/slack_reader.hpp"

namespace morvik_lib::slack_identity {
namespace {

// The search over a snapshot, done while walking: the same pre-order, depth limit and node budget
// as ax::snapshot_subtree_inner, so the same nodes are met in the same order, but only the three
// texts are read and the walk stops at the first name instead of reading the whole window.
std::optional<std::string> search_element(ax::Reads& reads, ax::Visits& visits,
                                          const ax::Element& element, unsigned remaining_depth,
                                          std::size_t& budget, std::string_view marker) {
    model::Node node;
    node.description = reads.string(element, "AXDescription").value_or("");
    node.value = reads.string(element, "AXValue").value_or("");
    node.title = reads.string(element, "AXTitle").value_or("");
    if (auto name = own_name::search_self_name(node, marker)) return name;
    if (remaining_depth == 0 || budget == 0) return std::nullopt;
    --budget;
    std::optional<std::string> found;
    reads.for_each_child(element, [&](const ax::Element& child) {
        if (found || budget == 0 || !visits.enter(child)) return;
        found = search_element(reads, visits, child, remaining_depth - 1, budget, marker);
    });
    return found;
}

} // namespace

std::optional<std::string> slack_self_name() {
    ax::Reads reads;
    return slack_self_name(reads);
}

std::optional<std::string> slack_self_name(ax::Reads& reads) {
    const auto [pid, application] = ax::open_electron_app(slack_reader::target_pid);
    if (!application) return std::nullopt;
    const ax::Element root = ax::window_or_app(*application);
    std::size_t budget = ax::k_snapshot_budget;
    ax::Visits visits(ax::k_window_visits);
    visits.enter(root);
    return search_element(reads, visits, root, ax::k_snapshot_depth, budget,
                          own_name::lowered_marker("you"));
}

} // namespace morvik_lib::slack_identity
