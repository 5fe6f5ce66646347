/*
 * Checks scene JSON values one at a time and converts them to C++ types. Readers pass down a path
 * that `key_path` and `index_path` extend as they descend, so "a" becomes "a.b" or "a[2]", and a
 * failed check hands that path to `fail`. The code after a check relies on `fail` not returning.
 */
#pragma once
// Checked reads of scene JSON; each refusal names the key path.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "model.hpp"

namespace platform::sim {

inline std::string key_path(const std::string& path, std::string_view key) {
    return path + "." + std::string(key);
}
inline std::string index_path(const std::string& path, std::size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// Refuses anything but an object holding only the allowed keys.
inline const Json& object(const Json& j, const std::string& path,
                          std::initializer_list<std::string_view> allowed) {
    if (!j.is_object()) fail(path, "expected an object");
    for (const auto& item : j.items()) {
        // An unknown key is refused rather than ignored, so a misspelt optional key is reported. A
        // macro that gains a key must also list it here through `allowed`.
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end())
            fail(key_path(path, item.key()), "unknown key");
    }
    return j;
}

inline const Json& array(const Json& j, const std::string& path) {
    if (!j.is_array()) fail(path, "expected an array");
    return j;
}

inline bool boolean(const Json& j, const std::string& path) {
    if (!j.is_boolean()) fail(path, "expected true or false");
    return j.get<bool>();
}

inline std::int64_t integer(const Json& j, const std::string& path) {
    // Unsigned values also count as integers in the JSON library, so this test comes first:
    // 9223372036854775808 would otherwise turn negative in the conversion. A value written as 3.0
    // is a float and is refused below.
    if (j.is_number_unsigned() &&
        j.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(path, "integer out of range");
    if (!j.is_number_integer()) fail(path, "expected an integer");
    return j.get<std::int64_t>();
}

inline std::int64_t non_negative(const Json& j, const std::string& path) {
    const std::int64_t v = integer(j, path);
    if (v < 0) fail(path, "must not be negative");
    return v;
}

inline std::int32_t pid_of(const Json& j, const std::string& path) {
    // Negative pids are accepted; the limit is just what fits in 32 bits, so 2147483648 is
    // refused.
    const std::int64_t v = integer(j, path);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        fail(path, "pid out of range");
    return static_cast<std::int32_t>(v);
}

inline double number(const Json& j, const std::string& path) {
    if (!j.is_number()) fail(path, "expected a number");
    return j.get<double>();
}

inline std::string text(const Json& j, const std::string& path) {
    if (!j.is_string()) fail(path, "expected a string");
    return j.get<std::string>();
}

inline const Json& required(const Json& obj, std::string_view key, const std::string& path) {
    // A key that is present with the value null counts as present; the type check that follows has
    // to refuse it. The returned reference points into `obj` and lives no longer than it.
    const auto it = obj.find(key);
    if (it == obj.end()) fail(key_path(path, key), "required");
    return *it;
}

// Calls f(value, path) when the key is present.
template <class F>
void optional_key(const Json& obj, std::string_view key, const std::string& path, F&& f) {
    if (const auto it = obj.find(key); it != obj.end()) f(*it, key_path(path, key));
}

// "idleSeconds": a number, "NaN" or "inf".
inline double idle_value(const Json& j, const std::string& path) {
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        if (s == "NaN") return std::nan("");
        if (s == "inf") return INFINITY;
        fail(path, "expected a number, \"NaN\" or \"inf\"");
    }
    return number(j, path);
}

// "frontmost": a pid, "self" or null.
inline Who who_of(const Json& j, const std::string& path) {
    if (j.is_null()) return Who{};
    if (j.is_string() && j.get<std::string>() == "self") return Who{Who::Kind::self, 0};
    // A float such as 12.0 is not taken as a pid and falls through to the refusal.
    if (j.is_number_integer()) return Who{Who::Kind::pid, pid_of(j, path)};
    fail(path, "expected a pid, \"self\" or null");
}

} // namespace platform::sim
