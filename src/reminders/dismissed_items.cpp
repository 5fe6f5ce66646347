/*
 * Keeps a capped list of dismissed tasks and stores it as JSON. Descriptions are compared and
 * stored only in the form `key_of` gives, so differences in case, outer blanks or text past the
 * byte cap do not make a new entry. `parse` feeds each entry through `remember`, which gives a
 * loaded list the same form, uniqueness and cap as one built in memory. `write_file` checks bytes
 * with that same `parse`.
 */
#include "reminders/dismissed_items.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "framework/json.hpp"

namespace morvik_lib::dismissed_items {
namespace {

using framework::Json;

const std::string k_log_target = "morvik_lib::dismissed_items";

// Cut at a character boundary, so the kept part stays UTF-8.
std::string capped(std::string text) {
    if (text.size() <= k_max_description_bytes) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t n = std::max<std::size_t>(1, text_utf8::valid_sequence_length(text, end));
        // Stops before a character that would cross the cap: with 1023 bytes kept, a two-byte
        // character is left out and the result has 1023 bytes.
        if (end + n > k_max_description_bytes) break;
        end += n;
    }
    text.resize(end);
    return text;
}

} // namespace

std::string key_of(std::string_view description) {
    // The cap comes last because lower-casing can change the number of bytes.
    return capped(text_utf8::to_lower(text_utf8::trim(description)));
}

bool contains(const std::vector<Dismissed>& list, const std::string& source,
              std::string_view description) {
    const auto key = key_of(description);
    // Entries are compared as they stand, so the list must already hold descriptions in `key_of`
    // form.
    return std::ranges::any_of(
        list, [&](const Dismissed& d) { return d.source == source && d.description == key; });
}

bool remember(std::vector<Dismissed>& list, const std::string& source,
              std::string_view description) {
    if (contains(list, source, description)) return false;
    list.push_back({source, key_of(description)});
    // The oldest entries are at the front: at 1001 entries the first one goes.
    if (list.size() > k_max_entries)
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - k_max_entries));
    return true;
}

std::string render(const std::vector<Dismissed>& list) {
    Json out = Json::array();
    for (const auto& d : list)
        out.push_back(Json{{"source", d.source}, {"description", d.description}});
    // Invalid UTF-8 is written as the replacement character, where the strict handler would throw.
    return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::vector<Dismissed>, std::string> parse(std::string_view text) {
    if (!text_utf8::is_valid_utf8(text)) return std::unexpected(std::string("not UTF-8 text"));
    auto j = framework::parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected(std::string("expected a JSON array"));
    std::vector<Dismissed> list;
    for (std::size_t i = 0; i < j->size(); ++i) {
        const Json& e = (*j)[i];
        // One malformed entry refuses the entire text; no partial list is returned.
        if (!e.is_object() || !e.contains("source") || !e["source"].is_string() ||
            !e.contains("description") || !e["description"].is_string())
            return std::unexpected(
                fmt::format("entry {}: expected {{\"source\", \"description\"}} strings", i));
        remember(list, e["source"].get<std::string>(), e["description"].get<std::string>());
    }
    return list;
}

Result<std::vector<Dismissed>> read_file(const std::filesystem::path& path) {
    auto read = atomic_file::read_existing(path, k_max_file_bytes);
    if (read && !*read) return std::vector<Dismissed>{};
    // Only a failed read is passed on as an error. Taking it for an empty list could let a later
    // write drop entries that are still in the file.
    if (!read && atomic_file::read_failed(read.error())) return std::unexpected(read.error());
    // Errors other than a failed read join the parse errors here: both are logged and give an
    // empty list.
    auto list = read ? parse(**read) : std::unexpected(read.error());
    if (list) return std::move(*list);
    logbuf::warn(k_log_target, "dismissed tasks unreadable ({}); none remembered", list.error());
    return std::vector<Dismissed>{};
}

Result<void> write_file(const std::filesystem::path& path, const std::vector<Dismissed>& list) {
    // Accepts bytes by the same size cap and `parse` as `read_file`, so the two have to change
    // together.
    const atomic_file::Reader reader{
        k_max_file_bytes, [](std::string_view bytes) { return parse(bytes).has_value(); }};
    return atomic_file::write_whole(
        path, atomic_file::temp_for(path), render(list), reader,
        {"create config dir: {}", "write dismissed tasks: {}", "commit dismissed tasks: {}"});
}

} // namespace morvik_lib::dismissed_items
