#pragma once
// A reasoning model served without a reasoning parser thinks aloud in its content, inside
// <think>…</think>. That text is its reasoning, never its answer: it is dropped as the
// reasoning a server sends in a field of its own is.
#include <string>
#include <string_view>

namespace morvik_lib::ai {

// `text` without its think blocks: each "<think>" (any case) up to its "</think>", and one not
// closed before the end up to the end.
std::string without_reasoning(std::string_view text);

} // namespace morvik_lib::ai
