/*
 * Keeps a table of what one operation has read of each element, so a repeated question costs no
 * new request. For the names in k_names, the public readers go through slot, which finds the
 * element's entry, fetches what is missing, in a batch where the platform can, and answers from
 * the entry. A set bit in known means asked, even when the answer was absent. Visits is separate:
 * it bounds a walk and keeps it from entering an identified element twice.
 */
#include "conversations/ax_reads.hpp"

#include <vector>

namespace morvik_lib::ax {
namespace {

namespace pax = platform::ax;

// Slot order: the texts every reader asks for, children, then the extras.
constexpr std::array<std::string_view, 9> k_names = {"AXRole",         "AXSubrole",  "AXTitle",
                                                     "AXDescription",  "AXValue",    "AXChildren",
                                                     "AXSelectedText", "AXPosition", "AXSize"};
constexpr std::size_t k_children = 5;
constexpr std::size_t k_selection = 6;
constexpr std::size_t k_position = 7;
constexpr std::size_t k_size = 8;
// Bits 0 to 5, the value 63: AXRole through AXChildren in k_names. Reordering the names would
// change what this mask and the slot numbers above stand for.
constexpr std::uint16_t k_common = (1u << 6) - 1;
constexpr std::uint16_t k_frame_bits = (1u << k_position) | (1u << k_size);

std::optional<std::size_t> slot_of(std::string_view name) {
    for (std::size_t i = 0; i < k_names.size(); ++i) {
        if (k_names[i] == name) return i;
    }
    return std::nullopt;
}

// slot returns a reference, so its answer for an element without identity needs an object that
// outlives the call.
const std::optional<pax::Value> k_absent;

} // namespace

std::size_t ElementKeyHash::operator()(const ElementKey& key) const {
    return std::hash<std::uint64_t>()(key.node * 1000003u ^ key.epoch) ^
           std::hash<std::int32_t>()(key.pid);
}

namespace {

std::optional<ElementKey> key_of(const pax::Element& element) {
    const auto* id = element.id();
    if (!id) return std::nullopt;
    return ElementKey{id->epoch, id->pid, id->node};
}

} // namespace

Visits::Visits(std::size_t budget, const Visits& outer, const pax::Element& start)
    : m_left(budget), m_outer(&outer), m_start(key_of(start)) {}

bool Visits::met_outside(const ElementKey& key) const {
    for (const Visits* v = m_outer; v; v = v->m_outer) {
        if (v->m_seen.contains(key)) return true;
    }
    return false;
}

bool Visits::enter(const pax::Element& element) {
    if (m_left == 0) return false;
    if (const auto key = key_of(element)) {
        // The start is already in the outer walk's set, so without this exception a nested search
        // would be refused at its first element. The insert below still lets it in only once.
        if (key != m_start && met_outside(*key)) return false;
        if (!m_seen.insert(*key).second) return false;
    }
    // Only an admitted element costs budget. With a budget of 2, entering A, A again and B gives
    // true, false, true, and after that nothing more gets in.
    --m_left;
    return true;
}

Reads::Entry* Reads::entry(const pax::Element& element) {
    const auto key = key_of(element);
    if (!key) return nullptr;
    // Creates an empty entry at the first meeting. The pointer stays good while other elements are
    // added, since unordered_map does not move its elements when it grows.
    return &m_entries[*key];
}

void Reads::load(const pax::Element& element, Entry& entry, std::uint16_t slots) {
    std::vector<std::string_view> names;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < k_slots; ++i) {
        if ((slots & (1u << i)) && !(entry.known & (1u << i))) {
            names.push_back(k_names[i]);
            indexes.push_back(i);
        }
    }
    if (names.empty()) return;
    auto answers = pax::copy_attributes(element, names);
    // No known bit is set here, so slot falls through to load_one for this request and skips
    // batching from then on.
    if (!answers && answers.error() == pax::Error::not_implemented) {
        m_unbatched = true;
        return;
    }
    // When the whole batch fails for another reason, each requested slot is still marked as asked,
    // with no value, so a failing element is not asked again and again.
    for (std::size_t n = 0; n < indexes.size(); ++n) {
        auto& value = entry.values[indexes[n]];
        value.reset();
        if (answers && n < answers->size() && (*answers)[n] &&
            (*answers)[n]->kind() != pax::Kind::none) {
            value = std::move(*(*answers)[n]);
        }
        entry.known |= static_cast<std::uint16_t>(1u << indexes[n]);
    }
}

// A platform without batched reads: one request for the one attribute asked for.
void Reads::load_one(const pax::Element& element, Entry& entry, std::size_t index) {
    auto& value = entry.values[index];
    value.reset();
    auto answer = pax::copy_attribute(element, k_names[index]);
    if (answer && answer->kind() != pax::Kind::none) value = std::move(*answer);
    entry.known |= static_cast<std::uint16_t>(1u << index);
}

const std::optional<pax::Value>& Reads::slot(const pax::Element& element, std::size_t index) {
    Entry* e = entry(element);
    if (!e) return k_absent;
    if (!(e->known & (1u << index)) && !m_unbatched) {
        std::uint16_t wanted = static_cast<std::uint16_t>(1u << index);
        // The first touch takes the whole batch; a later miss (forgotten children or frames, an
        // extra the batch left out) asks for its own group only.
        if (e->known == 0) {
            wanted |= k_common;
            const auto extra = static_cast<std::uint8_t>(m_extra);
            if (extra & static_cast<std::uint8_t>(Extra::selection)) wanted |= 1u << k_selection;
            if (extra & static_cast<std::uint8_t>(Extra::frames)) wanted |= k_frame_bits;
        } else if (index == k_position || index == k_size) {
            wanted |= k_frame_bits;
        }
        load(element, *e, wanted);
    }
    // The bit is still unset here only when the platform has no batched reads, found out just now
    // or earlier.
    if (!(e->known & (1u << index))) load_one(element, *e, index);
    return e->values[index];
}

std::optional<pax::Value> Reads::attr(const pax::Element& element, std::string_view name) {
    if (!element) return std::nullopt;
    if (const auto index = slot_of(name)) return slot(element, *index);
    auto value = pax::copy_attribute(element, name);
    if (!value || value->kind() == pax::Kind::none) return std::nullopt;
    return std::move(*value);
}

std::optional<std::string> Reads::string(const pax::Element& element, std::string_view name) {
    if (!element) return std::nullopt;
    if (const auto index = slot_of(name)) {
        const auto& value = slot(element, *index);
        if (value) {
            if (const auto* text = value->get_if<std::string>()) return *text;
        }
        return std::nullopt;
    }
    auto value = attr(element, name);
    if (value) {
        if (const auto* text = value->get_if<std::string>()) return *text;
    }
    return std::nullopt;
}

void Reads::for_each_child(const pax::Element& element,
                           const std::function<void(const pax::Element&)>& visitor) {
    if (!element) return;
    // A copy: the visitor may read further elements and grow the table.
    const std::optional<pax::Value> children = slot(element, k_children);
    const auto* items = children ? children->get_if<pax::Value::Array>() : nullptr;
    if (!items) return;
    for (const auto& child : *items) {
        if (const auto* handle = child.get_if<pax::Element>())
            visitor(*handle);
        else
            visitor(pax::Element{});
    }
}

std::optional<pax::Rect> Reads::frame(const pax::Element& element) {
    if (!element) return std::nullopt;
    const auto& position = slot(element, k_position);
    if (!position || !position->get_if<pax::Point>()) return std::nullopt;
    // This may send a second request, when the position was the element's first read and the batch
    // was not widened by frames. The position reference survives it: entries do not move, and a
    // load fills only slots not yet known.
    const auto& size = slot(element, k_size);
    if (!size || !size->get_if<pax::Size>()) return std::nullopt;
    const auto& p = *position->get_if<pax::Point>();
    const auto& s = *size->get_if<pax::Size>();
    return pax::Rect{p.x, p.y, s.width, s.height};
}

void Reads::forget_children(const pax::Element& element) {
    if (Entry* e = entry(element)) {
        e->known &= static_cast<std::uint16_t>(~(1u << k_children));
        e->values[k_children].reset();
    }
}

void Reads::forget_frames() {
    for (auto& [key, e] : m_entries) {
        // A fully read entry goes from 511 to 127, so the next frame read takes the group path in
        // slot and fetches position and size together.
        e.known &= static_cast<std::uint16_t>(~k_frame_bits);
        e.values[k_position].reset();
        e.values[k_size].reset();
    }
}

} // namespace morvik_lib::ax
