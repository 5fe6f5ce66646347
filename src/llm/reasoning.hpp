#pragma once
// A model served without a reasoning parser thinks aloud in its content, in one of the wrappers
// of the answer-forms table (closed, or left open to the end), or in a paragraph headed
// "Thinking:"; chat-template tokens may leak around its answer too. That text is never the
// answer: it is dropped as the reasoning a server sends in a field of its own is.
#include <string>
#include <string_view>

namespace morvik_lib::ai {

// `text` without its reasoning and template leaks: each wrapper (any case) up to the first of
// its closes, one not closed up to the end; the template's tokens and role headers; everything
// from another turn's header on; a reasoning paragraph before more text.
std::string without_reasoning(std::string_view text);

} // namespace morvik_lib::ai
