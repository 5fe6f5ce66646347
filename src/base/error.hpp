#pragma once
// The program's errors: the framework's one error type (a kind and a text), its `TRY`, and its
// formatting, so a message can quote an error's text as it did a plain one.
#include <string_view>

#include <fmt/format.h>

#include "framework/error.hpp"

namespace morvik_lib {
using framework::Error;
using framework::ErrorKind;
using framework::Result;
} // namespace morvik_lib

template <>
struct fmt::formatter<framework::Error> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const framework::Error& e, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
