#include "llm/reasoning.hpp"

#include <gtest/gtest.h>

#include "llm/answer_forms.hpp"

namespace {

using morvik_lib::ai::without_reasoning;

TEST(AnswerForms, TheEmbeddedTableReads) {
    const auto& t = morvik_lib::answer_forms::table();
    EXPECT_FALSE(t.wrappers.empty());
    EXPECT_FALSE(t.paragraphs.empty());
    EXPECT_FALSE(t.tokens.empty());
    EXPECT_FALSE(t.roles.empty());
    EXPECT_FALSE(t.cut.empty());
    for (const auto& w : t.wrappers)
        EXPECT_FALSE(w.close.empty()) << w.open;
    const auto done = morvik_lib::answer_forms::words_for("done");
    EXPECT_EQ(done.front(), "DONE");
    EXPECT_GT(done.size(), 1u);
    EXPECT_EQ(morvik_lib::answer_forms::words_for("REOPEN"), std::vector<std::string>{"REOPEN"});
}

// The forms are written here, apart from the table: other cases, other spacing, other texts.
TEST(Reasoning, NeverTheAnswerInAnyWrapper) {
    struct Case {
        std::string_view reply, answer;
    };
    const Case cases[] = {
        {"[]", "[]"},
        {"<think>maybe [1]</think>[]", "[]"},
        {"<Thinking>\nREMOVE: 1?\n</THINKING>\nNONE", "NONE"},
        {"<reasoning>[x]</Reasoning>DONE: 2", "DONE: 2"},
        {"[think]Minh said [done][/think]DONE: 2", "DONE: 2"},
        {"\xE2\x97\x81think\xE2\x96\xB7 hmm \xE2\x97\x81/think\xE2\x96\xB7NONE", "NONE"},
        {"<|channel|>analysis<|message|>Draft: REMOVE: 1<|end|><|start|>assistant<|channel|>final"
         "<|message|>NONE",
         "NONE"},
        {"<|channel|>analysis<|message|>x<|channel|>final<|message|>DONE: 1<|return|>", "DONE: 1"},
        {"DONE: 1\n<thinking>and REMOVE: 2 perhaps", "DONE: 1\n"},
        {"<THINK>only reasoning, cut", ""},
        // Lower-casing "İ" makes it longer; the cut after it stays in place.
        {"<think>Kullanıcı İstanbul toplantısını soruyor.</think>Cuma olur.", "Cuma olur."},
        {"Thinking: item 1 looks done, REMOVE: 2 maybe.\n\nDONE: 1", "DONE: 1"},
        {"**Reasoning:** two tasks [a] [b]\nstill thinking\n\n[]", "[]"},
        {"Suy nghĩ: có hai việc\n\n[]", "[]"},
        {"Reasoning: to the end, with nothing after", ""},
        {"DONE: 1\n\nReasoning: Minh said so.", "DONE: 1\n\n"},
        {"Thinking\nMinh reviewed it.\n\nDONE: 1", "DONE: 1"},
        // A template that opened the reasoning itself leaves only its close.
        {"Lan asked about [1].</think>\n[]", "[]"},
        {"Lan asked</THINKING>[]", "[]"},
        {"DONE: 1<|im_end|>", "DONE: 1"},
        {"[]<|EOT_ID|></s>", "[]"},
        {"<|im_start|>assistant\nNONE<|im_end|>\n<|im_start|>user\nDONE: 1", "NONE\n"},
        {"assistant\nDONE: 2", "DONE: 2"},
        {"Assistant: DONE: 2", "DONE: 2"},
        {"[/INST] NONE", "NONE"},
        {"Assistants agree: DONE: 2", "Assistants agree: DONE: 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(without_reasoning(c.reply), c.answer) << c.reply;
}

TEST(Reasoning, TheFinalAnswerAfterItsDrafts) {
    using morvik_lib::ai::final_answer;
    EXPECT_EQ(final_answer("[1]\nFinal answer:\n[2]"), "\n[2]");
    EXPECT_EQ(final_answer("Draft: A\n## Final Answer: B\nC"), "B\nC");
    EXPECT_EQ(final_answer("Answer: A\nOutput: B"), "B");
    EXPECT_EQ(final_answer("The final answer is B"), "The final answer is B");
    EXPECT_EQ(final_answer("Finally: B"), "Finally: B");
}

// Reasoning that opened the answer and runs to its end holds the answer from its first line in
// the asked form; without a test for that form, nothing of it is the answer.
TEST(Reasoning, AnAnswerRunOnAfterItsReasoning) {
    const auto asked = [](std::string_view line) { return line.starts_with("DONE:"); };
    EXPECT_EQ(without_reasoning("Reasoning: Minh reviewed it.\nSo:\nDONE: 1\nDONE: 2", asked),
              "DONE: 1\nDONE: 2");
    EXPECT_EQ(without_reasoning("Reasoning: Minh reviewed it.\nDONE: 1"), "");
    EXPECT_EQ(without_reasoning("Seen.\n\nReasoning: x\nDONE: 1", asked), "Seen.\n\n");
    EXPECT_EQ(without_reasoning("Reasoning: x\nDONE: 1\n\n", asked), "");
}

} // namespace
