/*
 * Declares a recursive reader that turns a JSON document into a SceneSpec. scene() is the only
 * public entry, and the private readers each take one JSON value together with q, the key path
 * that a refusal reports. Some write into the spec or element passed to them and the others return
 * a finished piece.
 */
#pragma once
// The scene loader's reader: one method per part of the format; a refusal throws LoadError
// with the key path (caught by parse_scene).
#include "load_util.hpp"

namespace platform::sim {

class SceneLoader {
public:
    SceneSpec scene(const Json& j);

private:
    // Passed to element() and elements(), so one pair of readers serves nested elements, windows
    // and rows.
    enum class Context { element, window, row };

    static void clock(SceneSpec& s, const Json& v, const std::string& q);
    static void pgrep(SceneSpec& s, const Json& v, const std::string& q);
    static Process process(const Json& v, const std::string& q);
    static void clipboard(SceneSpec& s, const Json& v, const std::string& q);
    static void events(SceneSpec& s, const Json& v, const std::string& q);
    static void displays(SceneSpec& s, const Json& v, const std::string& q);
    AppSpec app(const Json& v, const std::string& q);
    SpecPtr element(const Json& source, const std::string& q, Context context);
    std::vector<SpecPtr> elements(const Json& v, const std::string& q, Context context);
    static std::vector<std::string> names(const Json& v, const std::string& q);
    static FieldSpec field(const Json& v, const std::string& q);
    static ScrollSpec scroll(const Json& v, const std::string& q);
    static VirtualSpec virtual_list(const Json& v, const std::string& q);
    void attrs(std::map<std::string, Typed>& out, const Json& v, const std::string& q);
    void reactions(ElementSpec& e, const Json& v, const std::string& q);
    Typed typed(const Json& v, const std::string& q, std::size_t depth = 0);
    Effects effects(const Json& v, const std::string& q);
    Effect effect(const Json& v, const std::string& q);
    Trigger trigger(const Json& v, const std::string& q);
    Cond cond(const Json& v, const std::string& q);

    // Both counts live as long as the loader object. The static readers have no access to them.
    std::size_t m_elements = 0;
    std::size_t m_effects = 0;
};

} // namespace platform::sim
