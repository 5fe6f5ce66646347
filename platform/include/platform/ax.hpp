#pragma once
// Accessibility: elements of other applications' interfaces, their typed attribute values,
// writes, actions and the trust query. Answered by the installed desktop (platform/desktop.hpp).
//
// Semantics follow the platform's: a request can fail with an error code; a handle whose
// element has gone (hidden, de-materialised row, replaced scene) answers `invalid_element`;
// without trust every request answers `api_disabled`. Nothing here throws.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::ax {

// Error codes modelled on the platform's.
enum class Error {
    success,
    failure,
    attribute_unsupported,
    no_value,
    cannot_complete,
    api_disabled,
    invalid_element,
    not_implemented,
};

// "success", "failure", "attributeUnsupported", "noValue", "cannotComplete", "apiDisabled",
// "invalidElement", "notImplemented" (the names the scene format uses).
std::string_view error_name(Error error);

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};
struct Range {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const Range&) const = default;
};
// A value of some other type (data, dates …): neither text nor number.
struct Opaque {
    std::string type;
    bool operator==(const Opaque&) const = default;
};

// A shared handle on one interface element (or an application element). Copies share it;
// the last copy releases it. A default-constructed handle is null.
class Element {
public:
    // The back-end's identity of the element; only the desktop that issued it reads it.
    struct Id {
        std::uint64_t epoch = 0;
        std::int32_t pid = 0;
        std::uint64_t node = 0; // 0: the application element
    };

    Element() = default;
    static Element make(Id id);

    explicit operator bool() const { return m_id != nullptr; }
    // Same element of the same desktop (not merely the same handle).
    bool operator==(const Element& other) const;
    const Id* id() const { return m_id.get(); }

private:
    std::shared_ptr<const Id> m_id;
};

enum class Kind {
    none,
    boolean,
    int64,
    f64,
    string,
    element,
    array,
    point,
    size,
    rect,
    range,
    opaque
};

// A typed attribute value. An integer and a floating number are different kinds, as they are
// on the platform; a value of kind `element` is the only one that "is an element".
class Value {
public:
    using Array = std::vector<Value>;
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, Element,
                              Array, Point, Size, Rect, Range, Opaque>;

    Value() = default;
    Value(bool v) : m_data(v) {}
    Value(std::int64_t v) : m_data(v) {}
    Value(int v) : m_data(static_cast<std::int64_t>(v)) {}
    Value(double v) : m_data(v) {}
    Value(std::string v) : m_data(std::move(v)) {}
    Value(const char* v) : m_data(std::string(v)) {}
    Value(Element v) : m_data(std::move(v)) {}
    Value(Array v) : m_data(std::move(v)) {}
    Value(Point v) : m_data(v) {}
    Value(Size v) : m_data(v) {}
    Value(Rect v) : m_data(v) {}
    Value(Range v) : m_data(v) {}
    Value(Opaque v) : m_data(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&m_data);
    }
    const Data& data() const { return m_data; }
    bool operator==(const Value& other) const { return m_data == other.m_data; }

private:
    Data m_data;
};

// Whether this process may use the accessibility interface.
bool is_process_trusted();
// The application element of a process. Fails only when the platform refuses to create it; a
// pid without an application gives an element whose requests fail with `cannot_complete`.
std::expected<Element, Error> application(std::int32_t pid);

std::expected<Value, Error> copy_attribute(const Element& element, std::string_view name);
// Several attributes of one element in one round trip, as the platform's multiple-value copy:
// the outer error when the element itself cannot be asked (trust, stale handle, app gone), else
// one answer per name, in order.
std::expected<std::vector<std::expected<Value, Error>>, Error>
copy_attributes(const Element& element, std::span<const std::string_view> names);
std::expected<std::vector<std::string>, Error> attribute_names(const Element& element);
// Answers Error::success or the failure.
Error set_attribute(const Element& element, std::string_view name, const Value& value);
std::expected<bool, Error> is_attribute_settable(const Element& element, std::string_view name);
Error perform_action(const Element& element, std::string_view action);

} // namespace platform::ax
