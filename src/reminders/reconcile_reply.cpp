/*
 * Turns a model's reply into at most one change per reminder item. `read` strips the reasoning,
 * keeps the final answer and goes over it twice: first line by line through `order_of`, then over
 * each JSON value through `orders_in`. Both passes feed one `Changes`, which checks the item
 * number and status and settles conflicting orders for the same item. Since the JSON pass runs
 * after the last line, a NONE line clears only orders that earlier lines gave. An order that fails
 * a check is dropped silently; the rest of the reply still counts.
 */
#include "reminders/reconcile_reply.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/text_fold.hpp"
#include "base/text_utf8.hpp"
#include "llm/answer_forms.hpp"
#include "llm/markers.hpp"
#include "llm/reasoning.hpp"
#include "reminders/action_detect.hpp"
#include "reminders/loose_json.hpp"

namespace morvik_lib::reconcile_reply {
namespace {

using action_items::ActionItem;
using action_items::Status;
using framework::Json;
using reminder_loop::ItemChange;

// The control words as asked, and what each does.
struct Control {
    std::string_view word;
    std::optional<ItemChange::Kind> kind; // none: NONE
    Status wanted = Status::pending;      // the status the item must have
};
constexpr std::array<Control, 5> k_controls{{
    {"DONE", ItemChange::Kind::Done, Status::pending},
    {"REMOVE", ItemChange::Kind::Remove, Status::pending},
    {"REOPEN", ItemChange::Kind::Reopen, Status::done},
    {"DEADLINE", ItemChange::Kind::Deadline, Status::pending},
    {"NONE", std::nullopt, Status::pending},
}};

// Each control word with the translations the answer-forms table gives of it.
const std::vector<markers::Words>& control_words() {
    // Built once, on the first call, and kept for the life of the program, so references to it
    // stay valid.
    static const std::vector<markers::Words> k_words = [] {
        std::vector<markers::Words> out;
        // Must keep the order of `k_controls`: `control_named` takes entry k here as the words of
        // control k there.
        for (const auto& c : k_controls)
            out.push_back(answer_forms::words_for(c.word));
        return out;
    }();
    return k_words;
}

// Finds the control whose word or translation is the whole of `word`, or null. The byte lengths
// must agree as well as the folded match, so a longer word that merely begins with a control word
// is not taken for it.
const Control* control_named(std::string_view word) {
    for (std::size_t k = 0; k < k_controls.size(); ++k) {
        for (const auto& w : control_words()[k]) {
            if (w.size() == word.size() && text_fold::match_at(word, 0, w) == word.size())
                return &k_controls[k];
        }
    }
    return nullptr;
}

// Digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap to a valid-looking number.
        // With v = 1844674407370955161, a digit 5 passes and gives UINT64_MAX, while a digit 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// The item number at the start of an order's rest: "2", "#2", "+2", "2." or "2 — why"; a number
// run on into a word, or asked as a question ("2?"), is no order.
std::optional<std::uint64_t> leading_number(std::string_view rest) {
    rest = text_utf8::trim(rest);
    // "#" comes off before "+" is looked for, so "#+2" reads as 2 but "+#2" finds no digit and is
    // refused.
    if (rest.starts_with('#')) rest.remove_prefix(1);
    std::size_t n = rest.starts_with('+') ? 1 : 0;
    const std::size_t digits_from = n;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9')
        ++n;
    if (n == digits_from) return std::nullopt;
    const std::string_view after = rest.substr(n);
    if (!after.empty()) {
        // The byte after the digits decides. A comma must pass, since `order_line` reads "1, 3"
        // through here, and so must closing marks such as "]" or "*". Letters, "?" and "/" refuse
        // the number. A non-ASCII byte passes only for now; its whole character is tested below.
        const auto c = static_cast<unsigned char>(after.front());
        const bool boundary = c == ' ' || c == '\t' || c == '|' || c == '.' || c == ',' ||
                              c == ';' || c == ':' || c == ')' || c == '(' || c == '-' ||
                              c == ']' || c == '*' || c == '_' || c >= 0x80;
        if (!boundary) return std::nullopt;
        if (after.starts_with(".") && after.size() > 1 && after[1] >= '0' && after[1] <= '9')
            return std::nullopt; // "2.5"
        // One byte of a UTF-8 character says too little, so the first character is decoded: "2é"
        // is refused as a number run on into a word, while "2—" stands.
        if (c >= 0x80) {
            const auto cps = text_utf8::code_points(text_utf8::prefix_chars(after, 1));
            if (!cps.empty() && text_utf8::is_alnum(cps.front())) return std::nullopt;
        }
    }
    return parse_u64(rest.substr(0, n));
}

// Decides which order stays when one item gets several: the higher rank wins, whatever the order
// of writing. As `order` checks the item's status first, Reopen (done items) never competes with
// the other three (pending items) over the same item.
int rank(ItemChange::Kind kind) {
    switch (kind) {
    case ItemChange::Kind::Remove: return 3;
    case ItemChange::Kind::Reopen: return 2;
    case ItemChange::Kind::Done: return 1;
    case ItemChange::Kind::Deadline: return 0;
    }
    return 0;
}

// Gathers the changes of one reply. Every order passes through `order`, which holds the checks,
// and then `add`, which keeps one change per item id. Numbers are 1-based positions in the given
// list, so it must be the same list, in the same order, that the model was shown.
class Changes {
public:
    Changes(const std::vector<ActionItem>& items, std::optional<deadline_resolve::Anchor> anchor)
        : m_items(items), m_anchor(anchor) {}

    // One order: the item numbered `n`, and for DEADLINE its new deadline.
    void order(const Control& control, std::optional<std::uint64_t> n,
               std::string_view deadline = {}) {
        // The zero test must come before the `*n - 1` below, which would wrap round for 0. With
        // three items, 1 to 3 pass; 0 and 4 are dropped.
        if (!control.kind || !n || *n == 0 || *n > m_items.size()) return;
        const ActionItem& item = m_items[*n - 1];
        // An order that doesn't fit the item's present status does nothing: DONE for an item
        // already done, or REOPEN for a pending one.
        if (item.status != control.wanted) return;
        if (*control.kind != ItemChange::Kind::Deadline) {
            add({*control.kind, item.id, {}});
            return;
        }
        deadline = text_utf8::trim(deadline);
        // A deadline that is too long is refused whole, not cut, since a cut one could resolve to
        // another time.
        if (deadline.empty() || text_utf8::length(deadline) > action_detect::k_max_deadline) return;
        auto resolved = deadline_resolve::resolve(deadline, m_anchor);
        // A deadline resolved as relative is taken only for an item that has none yet; it never
        // replaces an existing one.
        if (!resolved || (resolved->relative && !item.deadline.empty())) return;
        add({ItemChange::Kind::Deadline, item.id, std::move(resolved->deadline)});
    }

    // The rest of a line after its control word and separator.
    void order_line(const Control& control, std::string_view rest) {
        // Dress closing the line belongs to it, not to the order.
        while (!rest.empty() && (rest.back() == '*' || rest.back() == ']' || rest.back() == '_' ||
                                 rest.back() == ' '))
            rest.remove_suffix(1);
        if (control.kind != ItemChange::Kind::Deadline) {
            // "DONE: 1, 3" orders both.
            for (;;) {
                // For "1, 3" this orders 1, sees that " 3" also starts with a number and that only
                // digits stand before the comma, then goes round with " 3". For "2 - buy, 3 eggs"
                // it orders 2 and stops, because the text before the comma holds more than a
                // number.
                order(control, leading_number(rest));
                const std::size_t comma = rest.find(',');
                if (comma == std::string_view::npos || !leading_number(rest) ||
                    !leading_number(rest.substr(comma + 1)) ||
                    text_utf8::trim(rest.substr(0, comma)).find_first_not_of("#+0123456789") !=
                        std::string_view::npos)
                    return;
                rest = rest.substr(comma + 1);
            }
        }
        // In "1 || mai 15h" the number comes from "1 " and the deadline from " mai 15h", which
        // `order` trims. Without "||" there is no telling the two apart, so the line orders
        // nothing.
        const std::size_t bar = rest.find("||");
        if (bar == std::string_view::npos) return;
        order(control, leading_number(rest.substr(0, bar)), rest.substr(bar + 2));
    }

    // Lines drafted before a NONE are no orders.
    void drop_drafts() { m_changes.clear(); }
    // Moves the list out, so this is the last call on the object.
    std::vector<ItemChange> take() { return std::move(m_changes); }

private:
    // A stronger order replaces the held one in place, so the list keeps the order in which items
    // were first named. On equal rank the first stays: of two deadlines for one item, the earlier
    // written is kept.
    void add(ItemChange change) {
        auto held = std::ranges::find(m_changes, change.id, &ItemChange::id);
        if (held == m_changes.end())
            m_changes.push_back(std::move(change));
        else if (rank(change.kind) > rank(held->kind))
            *held = std::move(change);
    }

    // Held by reference: the caller's list must outlive this object and stay unchanged while
    // orders are read.
    const std::vector<ActionItem>& m_items;
    std::optional<deadline_resolve::Anchor> m_anchor;
    std::vector<ItemChange> m_changes;
};

// A line in the asked form: its control and the rest; a quoted line is none.
std::optional<std::pair<const Control*, std::string_view>> order_of(std::string_view line) {
    const auto hit =
        markers::marker_of(line, control_words(), {.numbered = false, .quoted = false});
    if (!hit) return std::nullopt;
    const Control* control = control_named(hit->word);
    if (control == nullptr) return std::nullopt;
    if (!control->kind) {
        // NONE alone, or before a dash or a full stop.
        const std::string_view rest = text_utf8::trim(hit->rest);
        const bool alone =
            rest.empty() || !text_utf8::is_alnum(static_cast<unsigned char>(rest.front()));
        return alone ? std::optional(std::pair{control, rest}) : std::nullopt;
    }
    // The other words need their separator, so a sentence that merely opens with a control word is
    // no order.
    if (!hit->separated) return std::nullopt;
    return std::pair{control, hit->rest};
}

// Reads an item number written as a JSON number or as text such as "#2". Negative numbers,
// fractions and other types give none; range is left to `Changes::order`.
std::optional<std::uint64_t> number_in(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_string()) return leading_number(v.get<std::string>());
    return std::nullopt;
}

// Folds ASCII letters only; the bytes of other UTF-8 characters are left as they are.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of the first of `keys` (any case) in `object`.
const Json* field(const Json& object, std::initializer_list<std::string_view> keys) {
    // When several of `keys` are present, the object's own iteration order decides, not the order
    // of `keys`. The pointer returned points into `object`.
    for (const auto& [key, v] : object.items()) {
        const std::string name = lowered(key);
        for (auto k : keys)
            if (name == k) return &v;
    }
    return nullptr;
}

// Bounds the recursion of `orders_in`, so deeply nested input can't exhaust the stack. The
// outermost value is depth 0; values at depth 16 are still read, deeper ones are skipped.
constexpr int k_max_json_depth = 16;

// The orders of a JSON answer: {"DONE": [1, 2]}, {"DEADLINE": {"1": "mai 15h"}},
// [{"action": "DONE", "item": 1}], ["DONE: 1"], each inside any wrapper object or array.
void orders_in(const Json& v, Changes& changes, int depth) {
    if (depth > k_max_json_depth) return;
    if (v.is_string()) {
        const std::string& line = v.get_ref<const std::string&>();
        if (auto o = order_of(line); o && o->first->kind) changes.order_line(*o->first, o->second);
        return;
    }
    if (v.is_array()) {
        for (const auto& e : v)
            orders_in(e, changes, depth + 1);
        return;
    }
    if (!v.is_object()) return;
    if (const Json* action = field(v, {"action", "change", "type", "kind", "op", "status"});
        action && action->is_string()) {
        // Once the action names a control, this object is one order and its other keys are not
        // searched. An action that names none falls through to the key scan below.
        if (const Control* c = control_named(text_utf8::trim(action->get<std::string>()))) {
            const Json* n = field(v, {"item", "id", "n", "number", "index", "task"});
            const Json* d = field(v, {"deadline", "new_deadline", "due", "to"});
            changes.order(*c, n ? number_in(*n) : std::nullopt,
                          d && d->is_string() ? d->get<std::string>() : std::string());
            return;
        }
    }
    for (const auto& [key, value] : v.items()) {
        const Control* c = control_named(text_utf8::trim(key));
        // Any other key is taken as a wrapper, so {"orders": {"DONE": [1]}} is followed down to
        // DONE. NONE orders nothing, but its value is searched too.
        if (c == nullptr || !c->kind) {
            orders_in(value, changes, depth + 1);
            continue;
        }
        const bool deadline = *c->kind == ItemChange::Kind::Deadline;
        if (deadline && value.is_object()) {
            for (const auto& [n, d] : value.items())
                if (d.is_string()) changes.order(*c, leading_number(n), d.get<std::string>());
        } else if (deadline && value.is_string()) {
            changes.order_line(*c, value.get<std::string>());
        } else if (deadline && value.is_array() && value.size() == 2 && value[1].is_string()) {
            // A pair such as [1, "mai 15h"] is one order. This must be tested before the general
            // array case, which would see two elements, neither an object, and skip both.
            changes.order(*c, number_in(value[0]), value[1].get<std::string>());
        } else if (value.is_array()) {
            for (const auto& e : value) {
                if (deadline && e.is_object()) {
                    // Rewritten as an action object so that the branch above reads it. A missing
                    // "item" or "deadline" becomes null, which yields no order.
                    orders_in(Json{{"action", "DEADLINE"},
                                   {"item", e.value("item", Json())},
                                   {"deadline", e.value("deadline", Json())}},
                              changes, depth + 1);
                } else if (!deadline) {
                    changes.order(*c, number_in(e));
                }
            }
        } else if (!deadline) {
            changes.order(*c, number_in(value));
        }
    }
}

} // namespace

std::vector<ItemChange> read(std::string_view whole, const std::vector<ActionItem>& items,
                             std::optional<deadline_resolve::Anchor> anchor) {
    // A reasoning paragraph with no blank line before the orders ends at the first of them.
    const std::string answer = ai::without_reasoning(whole, [](std::string_view line) {
        const std::string_view t = text_utf8::trim(line);
        return order_of(t).has_value() || t.starts_with('{') || t.starts_with('[');
    });
    // Orders drafted before a final answer are not the answer.
    const std::string_view reply = ai::final_answer(answer);
    Changes changes(items, anchor);
    std::size_t start = 0;
    // `<=` with `start = end + 1` ends the loop: the last line sets `end` to the size, so `start`
    // passes it. An empty reply makes one round with an empty line.
    while (start <= reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto o = order_of(text_utf8::trim(line));
        if (!o) continue;
        if (!o->first->kind)
            changes.drop_drafts();
        else
            changes.order_line(*o->first, o->second);
    }
    // Orders written as JSON: each value that reads, from its "{" or "[" on.
    constexpr std::size_t k_max_values = 16;
    std::size_t values = 0;
    for (std::size_t at = reply.find_first_of("{[");
         at != std::string_view::npos && values < k_max_values;) {
        auto value = loose_json::read(reply, at);
        if (!value) {
            // A bracket that opens no readable value, as in prose, is stepped over by one byte, so
            // a value nested after it is still found. Failures don't count towards the limit.
            at = reply.find_first_of("{[", at + 1);
            continue;
        }
        ++values;
        orders_in(value->json, changes, 0);
        // Goes on after the value, since its inner brackets were already covered by `orders_in`.
        at = reply.find_first_of("{[", value->end);
    }
    return changes.take();
}

// Stricter than `leading_number`: all the text before "||" must be the number, so "2 || title"
// gives the second item and "2. || title" none. Without "||" the whole text is taken.
std::optional<ActionItem> index_item(std::string_view text, const std::vector<ActionItem>& items) {
    auto n = parse_u64(text_utf8::trim(text.substr(0, text.find("||"))));
    if (!n || *n == 0 || *n > items.size()) return std::nullopt;
    return items[*n - 1];
}

} // namespace morvik_lib::reconcile_reply
