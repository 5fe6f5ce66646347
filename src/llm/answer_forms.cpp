/*
 * Turns the JSON text embedded in the program into lists of strings, once, on the first call of
 * table(), and looks marker words up in the result. Reading is lenient: entries of the wrong type
 * are skipped, and later callers share the same constant table.
 */
#include "llm/answer_forms.hpp"

#include "answer_forms_json.hpp"
#include "base/text_fold.hpp"
#include "framework/json.hpp"

namespace morvik_lib::answer_forms {
namespace {

// A missing key and a value that is not an array both give an empty list.
std::vector<std::string> strings(const framework::Json& parent, const char* key) {
    std::vector<std::string> out;
    const auto it = parent.find(key);
    if (it == parent.end() || !it->is_array()) return out;
    for (const auto& s : *it)
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

Table read_table() {
    Table t;
    // Parsing without exceptions yields a discarded value on bad JSON; it is not an object, so the
    // table stays empty.
    const auto doc = framework::Json::parse(k_table_json, nullptr, false);
    if (!doc.is_object()) return t;
    const auto reasoning = doc.value("reasoning", framework::Json::object());
    if (reasoning.contains("wrappers") && reasoning["wrappers"].is_array()) {
        for (const auto& w : reasoning["wrappers"]) {
            if (!w.is_object() || !w.contains("open") || !w["open"].is_string()) continue;
            t.wrappers.push_back({w["open"].get<std::string>(), strings(w, "close")});
        }
    }
    t.paragraphs = strings(reasoning, "paragraphs");
    const auto tmpl = doc.value("template", framework::Json::object());
    t.tokens = strings(tmpl, "tokens");
    t.roles = strings(tmpl, "roles");
    t.leading = strings(tmpl, "leading");
    t.cut = strings(tmpl, "cut");
    const auto markers = doc.value("markers", framework::Json::object());
    for (const auto& [word, translations] : markers.items()) {
        // The "about" entry is not treated as a marker word.
        if (word == "about" || !translations.is_array()) continue;
        std::vector<std::string> row{word};
        for (const auto& s : translations)
            if (s.is_string()) row.push_back(s.get<std::string>());
        t.markers.push_back(std::move(row));
    }
    return t;
}

} // namespace

const Table& table() {
    static const Table k_table = read_table();
    return k_table;
}

std::vector<std::string> words_for(std::string_view word) {
    for (const auto& row : table().markers) {
        const std::string& asked = row.front();
        // The match must cover the whole first word of the row; a translation is not looked up.
        if (asked.size() == word.size() && text_fold::match_at(asked, 0, word) == asked.size())
            return row;
    }
    return {std::string(word)};
}

} // namespace morvik_lib::answer_forms
