#pragma once
// A model served without a reasoning parser thinks aloud in its content, in one of the wrappers
// of the answer-forms table (closed, or left open to the end), or in a paragraph headed
// "Thinking:"; chat-template tokens may leak around its answer too. That text is never the
// answer: it is dropped as the reasoning a server sends in a field of its own is.
#include <functional>
#include <string>
#include <string_view>

namespace morvik_lib::ai {

// Whether a line is in the form the answer was asked in.
using AnswerLine = std::function<bool(std::string_view line)>;

// `text` without its reasoning and template leaks: each wrapper (any case) up to the first of
// its closes, one not closed up to the end, and what stands before a close with no open before
// it; the template's tokens and role headers; everything from another turn's header on; a
// paragraph opened by a reasoning label, up to the next blank line. Reasoning that opened the
// answer and runs to its end gives back its lines from the first `answer_line` on.
std::string without_reasoning(std::string_view text, const AnswerLine& answer_line = nullptr);

// The part of an answer after its last "Final answer:" label (any of the labels models put
// before their answer after drafting it, dressed as the marker rule allows): what follows the
// label on its line, then the lines after it. The whole answer when it has none.
std::string_view final_answer(std::string_view answer);

} // namespace morvik_lib::ai
