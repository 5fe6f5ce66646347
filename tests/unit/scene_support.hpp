#pragma once
// Shared by the tests that run readers against simulated desktops: scene fixtures, patches by
// element id, and the journal lines written since the last mark.
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "framework/json.hpp"
#include "platform/desktop.hpp"

namespace scene_support {

using framework::Json;

inline Json read_json(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

inline Json fixture(const std::string& name) {
    return read_json(std::string(MORVIK_FIXTURES_DIR) + "/scenes/" + name);
}

// The element (or virtual row) with that "id" anywhere in the scene; fails the test when none.
inline Json* element(Json& node, std::string_view id) {
    if (node.is_object() && node.contains("id") && node["id"] == id) return &node;
    if (node.is_structured()) {
        for (auto& child : node) {
            if (auto* found = element(child, id)) return found;
        }
    }
    return nullptr;
}

inline Json& at_id(Json& scene, std::string_view id) {
    auto* found = element(scene, id);
    if (!found) throw std::runtime_error("no element " + std::string(id) + " in the scene");
    return *found;
}

// The "with" object of the "zalo.row" whose bubble content carries that "textId".
inline Json* row_with(Json& node, std::string_view text_id) {
    if (node.is_object() && node.contains("textId") && node["textId"] == text_id) return &node;
    if (node.is_structured()) {
        for (auto& child : node) {
            if (auto* found = row_with(child, text_id)) return found;
        }
    }
    return nullptr;
}

inline Json& at_text_id(Json& scene, std::string_view text_id) {
    auto* found = row_with(scene, text_id);
    if (!found)
        throw std::runtime_error("no row with text " + std::string(text_id) + " in the scene");
    return *found;
}

// A group added under the element `parent` whose children are the elements `targets` (ids) —
// ancestors make a loop, other elements a node with two parents. With no targets it is a plain
// empty group, the same tree without the loop.
inline void add_group_of(Json& scene, std::string_view parent,
                         const std::vector<std::string>& targets) {
    Json group = {{"role", "AXGroup"}};
    if (!targets.empty()) {
        Json refs = Json::array();
        for (const auto& id : targets)
            refs.push_back({{"element", id}});
        group["attrs"] = {{"AXChildren", {{"array", refs}}}};
    }
    at_id(scene, parent)["children"].push_back(std::move(group));
}

class SceneTest : public ::testing::Test {
protected:
    void load(const Json& scene) {
        m_desk = std::make_shared<platform::sim::Desktop>();
        auto loaded = m_desk->load_scene(scene.dump());
        ASSERT_TRUE(loaded) << loaded.error();
        platform::install(m_desk);
        m_desk->mark("start");
    }
    void load_fixture(const std::string& name, const std::function<void(Json&)>& patch = {}) {
        auto scene = fixture(name);
        if (patch) patch(scene);
        load(scene);
    }

    // Journal lines since the last mark, of the given kinds (every kind when empty).
    std::vector<Json> since_mark(std::vector<std::string_view> kinds = {}) const {
        std::vector<Json> out;
        const auto report = m_desk->report();
        for (const auto& line : report["journal"]) {
            if (line["ev"] == "mark") {
                out.clear();
                continue;
            }
            const auto ev = line["ev"].get<std::string>();
            bool wanted = kinds.empty();
            for (auto kind : kinds)
                wanted = wanted || ev == kind;
            if (wanted) out.push_back(line);
        }
        return out;
    }
    // The pauses since the last mark, in order.
    std::vector<int> sleeps() const {
        std::vector<int> out;
        for (const auto& line : since_mark({"sleep"}))
            out.push_back(line["ms"].get<int>());
        return out;
    }
    Json state() const { return m_desk->state(); }

    std::shared_ptr<platform::sim::Desktop> m_desk;
};

} // namespace scene_support
