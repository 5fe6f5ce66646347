/*
 * Finds the task array inside a free-form answer and turns its elements into `RawItem`s. `read`
 * goes from one "[" to the next, passes over those that `opens_elements` rules out, has
 * `loose_json::read_elements` parse from the others and maps each value with `item_of`. A refused
 * array sends the search on beyond the place where it stopped, and the first refusal is kept in
 * case no later array reads.
 */
#include "reminders/detect_array.hpp"

#include <array>

#include "reminders/loose_json.hpp"

namespace morvik_lib::detect_array {
namespace {

using framework::Json;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}

// A value of an element: a string, or null for nothing.
bool take(const Json& v, std::string& field) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    field = v.get<std::string>();
    return true;
}

// Keys other than the three are ignored, and absent ones leave their field empty, so "{}" and "[]"
// both give an item with three empty fields. A wrong type or a fourth array entry gives nothing,
// which makes `read` refuse the array.
std::optional<RawItem> item_of(const Json& e) {
    RawItem item;
    if (e.is_object()) {
        std::array<bool, 3> seen{};
        for (const auto& [key, v] : e.items()) {
            static constexpr std::array<std::string_view, 3> k_keys{"task", "deadline", "from"};
            const std::string name = lowered(key);
            for (std::size_t f = 0; f < k_keys.size(); ++f) {
                if (name != k_keys[f]) continue;
                // "Task" and "task" in one object are one key given twice.
                if (seen[f]) return std::nullopt;
                seen[f] = true;
                std::string* fields[] = {&item.task, &item.deadline, &item.from};
                if (!take(v, *fields[f])) return std::nullopt;
            }
        }
        return item;
    }
    if (e.is_array() && e.size() <= 3) {
        std::array<std::string*, 3> fields{&item.task, &item.deadline, &item.from};
        for (std::size_t f = 0; f < e.size(); ++f)
            if (!take(e[f], *fields[f])) return std::nullopt;
        return item;
    }
    return std::nullopt;
}

std::string kind_of(loose_json::Fault fault) {
    switch (fault) {
    case loose_json::Fault::syntax: return "syntax";
    // A key given twice is reported with the same kind as an element of the wrong shape.
    case loose_json::Fault::duplicate: return "data";
    case loose_json::Fault::end_of_input: return "end of input";
    }
    return "syntax";
}

// A "[" opens an array of elements when an element, its end or the end of the text follows.
bool opens_elements(std::string_view answer, std::size_t at) {
    std::size_t i = at + 1;
    while (i < answer.size() &&
           (answer[i] == ' ' || answer[i] == '\t' || answer[i] == '\n' || answer[i] == '\r'))
        ++i;
    if (i >= answer.size()) return true;
    const char c = answer[i];
    // The "/" is let through because a comment may stand before the first element.
    return c == '{' || c == '[' || c == ']' || c == '"' || c == '\'' || c == '/';
}

} // namespace

std::optional<Reading> read(std::string_view answer) {
    std::optional<Reading> refused;
    for (std::size_t at = answer.find('['); at != std::string_view::npos;) {
        if (!opens_elements(answer, at)) {
            at = answer.find('[', at + 1);
            continue;
        }
        Reading reading{at, {}, std::nullopt};
        std::size_t next = std::string_view::npos;
        auto elements = loose_json::read_elements(answer, at);
        if (!elements) {
            // `loose_json` counts offsets from the start of the answer; the failure counts them
            // from the "[".
            reading.failure =
                ReadFailure{elements.error().offset - at, kind_of(elements.error().fault)};
            next = elements.error().offset;
        } else {
            for (std::size_t k = 0; k < elements->values.size(); ++k) {
                auto item = item_of(elements->values[k]);
                if (!item) {
                    // One bad element refuses the entire array, so the items mapped before it are
                    // dropped.
                    reading.items.clear();
                    reading.failure = ReadFailure{elements->offsets[k] - at, "data"};
                    break;
                }
                reading.items.push_back(std::move(*item));
            }
            if (!reading.failure && !elements->cut) return reading;
            if (!reading.failure) {
                // Cut by the end of the text: the whole elements before it are the answer.
                reading.failure = ReadFailure{elements->cut_at - at, "end of input"};
                return reading;
            }
            next = elements->end;
        }
        if (!refused) refused = std::move(reading);
        // The search resumes where the refused array stopped, but at least one byte past its "[",
        // so it moves forward each time.
        at = next == std::string_view::npos ? next : answer.find('[', std::max(next, at + 1));
    }
    return refused;
}

} // namespace morvik_lib::detect_array
