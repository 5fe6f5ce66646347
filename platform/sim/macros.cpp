// Scene macros. The expansions are fixed and documented (docs/scene-format.md §2.5) so a test
// writer knows the exact tree a macro stands for.
#include "load_util.hpp"

namespace platform::sim {
namespace {

Json frame(double x, double y, double w, double h) {
    return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

Json static_text(const std::string& value) {
    return Json{{"role", "AXStaticText"}, {"value", value}};
}

// Builds a row of two groups: the document, with author button, time link and body in that order,
// and the message actions. Author and time are left out when their keys are missing, while the
// body is present in each row.
Json slack_row(const Json& with, const std::string& path) {
    object(with, path, {"author", "time", "text", "id"});
    Json document = {{"role", "AXGroup"}, {"subrole", "AXDocument"}, {"children", Json::array()}};
    optional_key(with, "author", path, [&](const Json& v, const std::string& p) {
        document["children"].push_back(Json{{"role", "AXButton"}, {"title", text(v, p)}});
    });
    optional_key(with, "time", path, [&](const Json& v, const std::string& p) {
        const std::string time = text(v, p);
        document["children"].push_back(Json{{"role", "AXLink"},
                                            {"description", time},
                                            {"children", Json::array({static_text(time)})}});
    });
    Json body = {{"role", "AXGroup"}, {"children", Json::array()}};
    const Json& pieces = required(with, "text", path);
    const std::string text_path = key_path(path, "text");
    // An array gives one static text per piece, so ["a", "b"] makes two siblings and an empty
    // array an empty body. A plain string makes a single text.
    if (pieces.is_array()) {
        for (std::size_t i = 0; i < pieces.size(); ++i)
            body["children"].push_back(static_text(text(pieces[i], index_path(text_path, i))));
    } else {
        body["children"].push_back(static_text(text(pieces, text_path)));
    }
    document["children"].push_back(std::move(body));
    Json actions = {
        {"role", "AXGroup"},
        {"description", "Message actions"},
        {"children",
         Json::array({Json{{"role", "AXButton"}, {"description", "Add reaction"}},
                      Json{{"role", "AXButton"}, {"description", "Reply in thread"}}})}};
    Json row = {{"role", "AXGroup"}};
    optional_key(with, "id", path,
                 [&](const Json& v, const std::string& p) { row["id"] = text(v, p); });
    row["children"] = Json::array({std::move(document), std::move(actions)});
    return row;
}

// Lays out a message row from its side and `y`; the other positions are fixed offsets from that
// corner. A peer row at y 100 starts at (372, 100), its bubble at (420, 116), its text at (432,
// 120) and its time at (692, 130). Children come in the order avatar, sender, bubble, badge, time.
Json zalo_row(const Json& with, const std::string& path) {
    object(with, path,
           {"side", "sender", "text", "glyph", "image", "time", "y", "badge", "avatar", "textId",
            "selectedText"});
    const std::string side = text(required(with, "side", path), key_path(path, "side"));
    if (side != "peer" && side != "own")
        fail(key_path(path, "side"), "expected \"peer\" or \"own\"");
    const double x = side == "peer" ? 372 : 700;
    const double y = number(required(with, "y", path), key_path(path, "y"));
    const std::string time = text(required(with, "time", path), key_path(path, "time"));
    int contents = 0;
    // Keys are counted by presence, not by value: "image": false still counts, so it is refused
    // beside "text". On its own it passes and leaves the bubble empty.
    for (const char* key : {"text", "glyph", "image"})
        contents += with.contains(key) ? 1 : 0;
    if (contents > 1) fail(path, "give at most one of \"text\", \"glyph\" and \"image\"");

    Json children = Json::array();
    optional_key(with, "avatar", path, [&](const Json& v, const std::string& p) {
        if (boolean(v, p))
            children.push_back(Json{{"role", "AXImage"}, {"frame", frame(x, y, 36, 36)}});
    });
    optional_key(with, "sender", path, [&](const Json& v, const std::string& p) {
        children.push_back(Json{
            {"role", "AXStaticText"}, {"value", text(v, p)}, {"frame", frame(x + 48, y, 60, 16)}});
    });
    Json bubble = {{"role", "AXGroup"},
                   {"frame", frame(x + 48, y + 16, 300, 32)},
                   {"children", Json::array()}};
    Json content;
    // At most one of these keys is present after the check above, so the second pass cannot
    // overwrite the first. Both give the same element.
    for (const char* key : {"text", "glyph"}) {
        optional_key(with, key, path, [&](const Json& v, const std::string& p) {
            content = Json{{"role", "AXStaticText"},
                           {"value", text(v, p)},
                           {"frame", frame(x + 60, y + 20, 260, 24)}};
        });
    }
    optional_key(with, "image", path, [&](const Json& v, const std::string& p) {
        if (boolean(v, p))
            content = Json{{"role", "AXImage"}, {"frame", frame(x + 60, y + 20, 200, 120)}};
    });
    // The id and the selected text belong to the content element, not to the row, so they need one
    // to exist; with "image": false they are refused. Both must be set before `content` is moved
    // into the bubble.
    optional_key(with, "textId", path, [&](const Json& v, const std::string& p) {
        if (content.is_null()) fail(p, "needs \"text\", \"glyph\" or \"image\"");
        content["id"] = text(v, p);
    });
    optional_key(with, "selectedText", path, [&](const Json& v, const std::string& p) {
        if (content.is_null()) fail(p, "needs \"text\", \"glyph\" or \"image\"");
        content["selectedText"] = text(v, p);
    });
    if (!content.is_null()) bubble["children"].push_back(std::move(content));
    // The bubble is added even without content, so a reader still finds its group and frame.
    children.push_back(std::move(bubble));
    // The badge group has no frame; it is an image followed by the badge text.
    optional_key(with, "badge", path, [&](const Json& v, const std::string& p) {
        children.push_back(
            Json{{"role", "AXGroup"},
                 {"children", Json::array({Json{{"role", "AXImage"}}, static_text(text(v, p))})}});
    });
    children.push_back(
        Json{{"role", "AXStaticText"}, {"value", time}, {"frame", frame(x + 320, y + 30, 36, 14)}});
    return Json{
        {"role", "AXGroup"}, {"frame", frame(x, y, 380, 48)}, {"children", std::move(children)}};
}

Json wa_row(const Json& with, const std::string& path) {
    object(with, path, {"label", "selected", "x", "y"});
    bool selected = false;
    optional_key(with, "selected", path,
                 [&](const Json& v, const std::string& p) { selected = boolean(v, p); });
    // The label goes into the description, and the value tells the selection state. An unselected
    // row has an empty value rather than none, whether "selected" is false or missing.
    return Json{{"role", "AXStaticText"},
                {"description", text(required(with, "label", path), key_path(path, "label"))},
                {"value", selected ? "selected" : ""},
                {"frame", frame(number(required(with, "x", path), key_path(path, "x")),
                                number(required(with, "y", path), key_path(path, "y")), 420, 40)}};
}

} // namespace

// Returns plain scene JSON for the caller to use in place of the macro. Errors in the arguments
// are reported below the element's "with" path, an unknown name at its "use" path. A new macro
// needs a branch here and a builder that refuses unknown keys through `object`.
Json expand_macro(const std::string& name, const Json& with, const std::string& element_path) {
    const std::string path = key_path(element_path, "with");
    if (name == "slack.row") return slack_row(with, path);
    if (name == "zalo.row") return zalo_row(with, path);
    if (name == "wa.row") return wa_row(with, path);
    fail(key_path(element_path, "use"), "unknown macro \"" + name + "\"");
}

} // namespace platform::sim
