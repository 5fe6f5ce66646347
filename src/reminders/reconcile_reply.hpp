#pragma once
// The reader of a reconciliation answer: the changes it asks for, one per item. Only the answer
// counts, never its reasoning; only lines in the asked form ("DONE: 2", "DEADLINE: 1 || mai
// 15h"), found by the one marker rule (dressed as a list item, in emphasis, a heading or
// brackets, with blanks around ":", in any case, in the translations of the answer-forms
// table), never a line the model quotes; a NONE line drops the lines it drafted before it. The
// same orders written as JSON count too.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "reminders/action_items.hpp"
#include "reminders/deadline_resolve.hpp"
#include "reminders/reminder_loop.hpp"

namespace morvik_lib::reconcile_reply {

std::vector<reminder_loop::ItemChange> read(std::string_view reply,
                                            const std::vector<action_items::ActionItem>& items,
                                            std::optional<deadline_resolve::Anchor> anchor);

// The item numbered (from 1) by `text` up to its first "||", trimmed: digits with one optional
// leading "+".
std::optional<action_items::ActionItem>
index_item(std::string_view text, const std::vector<action_items::ActionItem>& items);

} // namespace morvik_lib::reconcile_reply
