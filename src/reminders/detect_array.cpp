#include "reminders/detect_array.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "framework/json.hpp"

namespace morvik_lib::detect_array {
namespace {

struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Byte offset of each element of the top-level array, found by a scan that skips strings.
std::vector<std::size_t> element_offsets(std::string_view text) {
    std::vector<std::size_t> out;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool expect_element = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (expect_element && depth == 1 && c != ' ' && c != '\t' && c != '\n' && c != '\r' &&
            c != ']') {
            out.push_back(i);
            expect_element = false;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            ++depth;
            if (depth == 1) expect_element = true;
        } else if (c == ']' || c == '}')
            --depth;
        else if (c == ',' && depth == 1)
            expect_element = true;
    }
    return out;
}

} // namespace

std::expected<std::vector<RawItem>, ReadFailure> read(std::string_view text) {
    const auto offsets = element_offsets(text);
    auto at_element = [&](std::size_t k) { return k < offsets.size() ? offsets[k] : 0; };
    std::size_t begun = 0; // elements of the array begun so far
    std::vector<std::vector<std::string>> open_keys;
    auto check = [&](int depth, framework::Json::parse_event_t event, framework::Json& parsed) {
        using E = framework::Json::parse_event_t;
        if ((event == E::object_start || event == E::array_start) && depth == 1) ++begun;
        if (event == E::object_start) {
            open_keys.emplace_back();
        } else if (event == E::object_end) {
            if (!open_keys.empty()) open_keys.pop_back();
        } else if (event == E::key && !open_keys.empty()) {
            auto& keys = open_keys.back();
            auto name = parsed.get<std::string>();
            if (std::ranges::find(keys, name) != keys.end()) throw DuplicateKey(name);
            keys.push_back(std::move(name));
        }
        return true;
    };
    framework::Json doc;
    try {
        doc = framework::Json::parse(text.begin(), text.end(), check);
    } catch (const framework::Json::parse_error& e) {
        const std::string what = e.what();
        const std::size_t byte = e.byte > 0 ? e.byte - 1 : 0;
        return std::unexpected(ReadFailure{
            std::min(byte, text.size()),
            what.find("unexpected end of input") != std::string::npos ? "end of input" : "syntax"});
    } catch (const DuplicateKey&) {
        return std::unexpected(ReadFailure{at_element(begun > 0 ? begun - 1 : 0), "data"});
    } catch (const std::exception&) {
        return std::unexpected(ReadFailure{0, "data"});
    }
    if (!doc.is_array()) return std::unexpected(ReadFailure{0, "data"});
    std::vector<RawItem> out;
    for (std::size_t k = 0; k < doc.size(); ++k) {
        const auto& e = doc[k];
        RawItem item;
        if (e.is_object()) {
            for (auto [name, field] :
                 {std::pair{"task", &item.task}, std::pair{"deadline", &item.deadline},
                  std::pair{"from", &item.from}}) {
                if (!e.contains(name)) continue;
                if (!e[name].is_string())
                    return std::unexpected(ReadFailure{at_element(k), "data"});
                *field = e[name].get<std::string>();
            }
        } else if (e.is_array() && e.size() <= 3) {
            std::array<std::string*, 3> fields{&item.task, &item.deadline, &item.from};
            for (std::size_t f = 0; f < e.size(); ++f) {
                if (!e[f].is_string()) return std::unexpected(ReadFailure{at_element(k), "data"});
                *fields[f] = e[f].get<std::string>();
            }
        } else {
            return std::unexpected(ReadFailure{at_element(k), "data"});
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace morvik_lib::detect_array
