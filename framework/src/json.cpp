// Strict JSON reading (no duplicate keys, bounded nesting) and non-throwing writing.
#include "framework/json.hpp"

#include <set>
#include <stdexcept>
#include <vector>

namespace framework {

namespace {

// Deeper documents are refused: serialising and comparing them recurses.
constexpr int k_max_depth = 512;

struct StrictnessError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (depth > k_max_depth) throw StrictnessError("nesting deeper than 512 levels");
        switch (event) {
        case E::object_start:
            open_objects.emplace_back();
            break;
        case E::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case E::key:
            if (!open_objects.empty() &&
                !open_objects.back().insert(parsed.get<std::string>()).second)
                throw StrictnessError("duplicate key \"" + parsed.get<std::string>() + "\"");
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), check);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid JSON: ") + e.what());
    }
}

std::string dump_json(const Json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

} // namespace framework
