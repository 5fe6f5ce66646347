#pragma once
// What one operation has read of the elements it met. Every accessibility request is a round
// trip into the chat app's process, so an element's usual attributes come in one batched request
// the first time any of them is asked for, and are kept for the rest of the operation. Only what
// the operation knows has changed since (a list's rows after a scroll, frames after a scroll) is
// asked again, after the operation says so.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/ax.hpp"

namespace morvik_lib::ax {

// The identity of an element of one desktop, as a table key.
struct ElementKey {
    std::uint64_t epoch = 0;
    std::int32_t pid = 0;
    std::uint64_t node = 0;
    bool operator==(const ElementKey&) const = default;
};
struct ElementKeyHash {
    std::size_t operator()(const ElementKey& key) const;
};

// What one walk or search of a window has entered. Apps do hand out trees that hold an element
// among its own descendants, or one element under several parents; each element is entered
// once, so a walk never goes round again, and the budget bounds the elements a walk enters in
// all, whatever the app makes up. A walk answers what it found within it.
class Visits {
public:
    explicit Visits(std::size_t budget) : m_left(budget) {}
    // A search inside an element `start` that the walk `outer` has entered: what `outer` has
    // entered (the element's ancestors among them) counts as met, but for `start` itself.
    // `outer` must outlive this one.
    Visits(std::size_t budget, const Visits& outer, const platform::ax::Element& start);
    // Whether to go into `element`: false when it was entered before or the budget is spent. A
    // null handle (a child that is not an element) has no identity and nothing below it: it is
    // let in each time, from the budget.
    bool enter(const platform::ax::Element& element);
    bool spent() const { return m_left == 0; }

private:
    bool met_outside(const ElementKey& key) const;

    std::size_t m_left;
    std::unordered_set<ElementKey, ElementKeyHash> m_seen;
    const Visits* m_outer = nullptr;
    std::optional<ElementKey> m_start;
};

class Reads {
public:
    enum class Extra : std::uint8_t { none = 0, selection = 1, frames = 2, both = 3 };

    // `extra` widens the batch: "AXSelectedText", and "AXPosition" with "AXSize".
    explicit Reads(Extra extra = Extra::none) : m_extra(extra) {}

    // Absent for a failed request or a value of no kind, as a single read answers.
    std::optional<platform::ax::Value> attr(const platform::ax::Element& element,
                                            std::string_view name);
    std::optional<std::string> string(const platform::ax::Element& element, std::string_view name);
    // The elements of "AXChildren" in order (a non-element entry as a null handle); nothing when
    // the attribute is missing or not an array.
    void for_each_child(const platform::ax::Element& element,
                        const std::function<void(const platform::ax::Element&)>& visitor);
    // "AXPosition" and "AXSize"; absent unless both are of their kinds.
    std::optional<platform::ax::Rect> frame(const platform::ax::Element& element);

    // The element's children (and only they) are asked for again on next use.
    void forget_children(const platform::ax::Element& element);
    // Every frame is asked for again on next use.
    void forget_frames();

    std::size_t size() const { return m_entries.size(); }

private:
    static constexpr std::size_t k_slots = 9;
    struct Entry {
        std::array<std::optional<platform::ax::Value>, k_slots> values;
        std::uint16_t known = 0; // bit per slot: asked for
    };
    Entry* entry(const platform::ax::Element& element);
    void load(const platform::ax::Element& element, Entry& entry, std::uint16_t slots);
    void load_one(const platform::ax::Element& element, Entry& entry, std::size_t index);
    const std::optional<platform::ax::Value>& slot(const platform::ax::Element& element,
                                                   std::size_t index);

    Extra m_extra;
    bool m_unbatched = false; // the platform answered that it has no batched reads
    std::unordered_map<ElementKey, Entry, ElementKeyHash> m_entries;
};

} // namespace morvik_lib::ax
