/*
 * Finds the time-bound tasks a user owes in a conversation, and how tracked tasks changed, by
 * asking a language model and reading its reply. Both jobs run the same way: the snapshot's
 * messages become a transcript, a prompt is built around it, one bounded call is made and the
 * reply is parsed. The newest message time serves as the anchor against which deadlines are
 * resolved. Detection distrusts the reply and filters every item before it becomes a draft, while
 * reconciling hands the reply to its own reader. The detection path also passes each call's
 * outcome to the debug export.
 */
#include "reminders/action_detect.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"
#include "conversations/conversation.hpp"
#include "llm/reasoning.hpp"
#include "reminders/detect_array.hpp"
#include "reminders/reconcile_reply.hpp"
#include "reminders/reminder_export.hpp"

namespace morvik_lib::action_detect {
namespace {

using action_items::ActionItem;
using action_items::Status;
using reminder_loop::DetectedDraft;
using reminder_loop::ItemChange;

const std::string k_log_target = "morvik_lib::action_detect";

// texts begin
constexpr std::string_view k_system =
    "You are Morvik's action-item detector embedded in a chat app. Ground everything ONLY in the "
    "provided conversation — never invent tasks, names, completions, or times. Output ONLY exactly "
    "what the task asks for — the exact JSON array or the exact lines it specifies — with no "
    "markdown, preamble, quotes, or commentary. Write free-text values in the SAME language as the "
    "conversation (a Vietnamese conversation → Vietnamese); keep JSON keys and the control words "
    "(DONE, REMOVE, REOPEN, DEADLINE, NONE) exactly in English.";

// The five slots take, in this order, the name, the sentence on the kind of conversation, the
// instruction, the tracked block and the transcript. They are matched by position alone, so a slot
// added or moved here needs the same change in build_detect_prompt. The fourth slot has no line
// break after it because the block brings its own; an empty block therefore leaves no blank line.
constexpr std::string_view k_detect_template = "You are {}. {}\n"
                                               "{}\n"
                                               "\n"
                                               "{}Conversation:\n"
                                               "{}\n"
                                               "\n"
                                               "Output:";

// Goes into the template as a value, so braces in it, such as those of the JSON sample, are copied
// as they stand. The keys task, deadline and from are the ones read_detect works with, and its
// filters back up several rules stated here: an item without a deadline, with a leftover
// placeholder or repeating an earlier one is dropped even if the model outputs it.
constexpr std::string_view k_detect_instruction =
    "You are an action-item extractor. Read the ENTIRE conversation in order and output ONLY the "
    "unfinished, TIME-BOUND work that YOU currently owe as of the last message — a task counts "
    "ONLY if it has a specific deadline or time (a clock time, a date, 'mai 10h', 'trước 5h', "
    "'chiều nay'). Output the final state, not a log of every message. If a task has NO stated "
    "time, do NOT output it.\n"
    "STEP 1 — Candidate work: a candidate exists when someone explicitly asks YOU to do something, "
    "delegates work to YOU, or YOU explicitly accept responsibility — OR when someone calls on the "
    "whole group (which includes YOU) to do something before a stated closing time OR marked as "
    "urgent: a time-bound group call-to-action (a group order, sign-up, registration, RSVP — e.g. "
    "'chốt đơn 9h40'), or an urgent group request (e.g. '@here review PR #99 với, cần gấp'), "
    "counts as a candidate even though joining is optional — OR when someone invites YOU "
    "(including in a one-to-one DM) or the whole group to a scheduled event or activity with a "
    "stated time or date (a meal, meeting, match, outing — e.g. 't6 đi nhậu', 'mai họp', 'chiều đá "
    "bóng'; in English: 'Friday drinks', 'meeting tomorrow at 10'), unless it is clearly "
    "informational with no expectation of attending. Additionally, a candidate exists when the "
    "group, in a conversation YOU take part in, has DECIDED on a concrete, time-bound TEAM "
    "MILESTONE — a shared deliverable the whole team (including YOU) is working toward, with a "
    "stated time or date: a release, deployment, launch, ship, submission, go-live, publish, or "
    "delivery (e.g. 'chốt vậy nha, release 10h sáng mai', 'ok mai deploy nhé'). A committed team "
    "milestone counts as a candidate YOU must track even though it was not personally delegated to "
    "you, because it is a shared commitment. It counts ONLY when the team has CONFIRMED or DECIDED "
    "it (a decision word like 'chốt', 'ok', 'được', or a definitive plan) — NEVER an open question "
    "('mai release được không?') or a tentative proposal ('chắc mai release'). A concrete task "
    "pinned to one specific OTHER person (e.g. 'Abc lo phần deploy') is that person's task, not a "
    "shared milestone. Ignore everything else: questions, discussions, opinions, suggestions with "
    "no stated time, explanations, status updates, links, reactions, bug reports, FYIs with no "
    "call-to-action, requests directed at other people, and automated or transactional "
    "notifications and records — bills, invoices, receipts, utility or service bills (internet, "
    "electricity, water, phone or mobile top-up), tax notices, payment or transfer confirmations, "
    "order or shipping updates, bank or account alerts, and OTP or verification codes (Vietnamese "
    "cues: 'hóa đơn'/'HĐ', 'biên lai', 'thuế', 'thanh toán'/'TT', 'internet', 'tiền điện'/'tiền "
    "nước', 'cước', 'số tiền', or a bare invoice / customer / reference number such as 'HĐ "
    "999999999'). Such records are NEVER tasks YOU owe, even when they carry a due date or an "
    "amount — a bill's payment due-date is not work delegated to YOU (e.g. 'TT internet HĐ "
    "999999999 hạn T5' is a bill notification → output no task). A candidate may come from a "
    "message YOU wrote ONLY when in it YOU clearly commit to doing a specific, concrete action of "
    "your own — a real deliverable with a concrete verb + object and a stated or nearby time (e.g. "
    "'cài bản mới rồi test trước 5h', 'gửi báo cáo chiều nay'). A vague or tentative intention ('đ "
    "ể tí làm', 'chắc phải xem', 'tính làm sau', 'khi nào rảnh'), a question, an opinion, a status "
    "update, an FYI, or a mere proposal is NEVER a candidate.\n"
    "STEP 2 — Ownership: a candidate is YOURS only if the request is addressed to YOU, delegated "
    "to YOU, later accepted by YOU, or a concrete action YOU yourself committed to (per STEP 1's "
    "self-commitment clause). \"Addressed to YOU\" means it @-mentions your name, OR is a "
    "broadcast to everyone (@channel, @here, @everyone, @all), OR — in a one-to-one direct message "
    "— is any request the other person makes of you (no @-mention needed). A request addressed to "
    "another person is NEVER yours; never claim work just because you took part in the discussion. "
    "By contrast, a committed team milestone (per STEP 1) IS yours to TRACK whenever you take part "
    "in the conversation, even with no @mention — it is a shared team commitment, not a delegated "
    "personal task.\n"
    "STEP 3 — Resolve status: read each request TOGETHER with every later reply below it. Drop the "
    "candidate if later it is completed, cancelled, withdrawn, declined (an invitation is dropped "
    "as declined only when YOU have declined it — someone ELSE declining a group invitation does "
    "not drop it for YOU), reassigned to someone else, replaced by a newer request, answered or "
    "resolved by a reply, or already being handled or analyzed by someone else. Age alone is NOT a "
    "reason to drop: keep a still-open task for up to 7 days after it was requested, even if its "
    "stated time has already passed (YOU may still owe it late); only drop for age when the "
    "request is older than 7 days. A completed (done) task is dropped regardless of age. Keep it "
    "only if it is genuinely still open; when uncertain, keep it.\n"
    "STEP 4 — Merge & dedupe: merge messages ONLY when they clearly describe the SAME deliverable, "
    "then emit ONE task. Do NOT merge different requests that merely share a topic. Never output "
    "two items with the same or overlapping content — one deliverable, one task. If a task already "
    "appears in the Already-tracked list and its time changed later in the conversation, and you "
    "restate it, reuse its EXACT wording from that list (do not rephrase) so it is recognized as "
    "the same task and its time updated, not duplicated.\n"
    "STEP 5 — Attach the time: a task is kept ONLY if it has a specific time. The time may be "
    "stated in the SAME message or in a nearby message in the same span (e.g. the task 'chuẩn bị "
    "slide' then a following line 'mai 10h') — read the whole related span and attach that time to "
    "the task. If a message BOTH asks YOU to do something AND states a time in that same message — "
    "even when the time describes the requester's own availability rather than the action itself "
    "(e.g. 'Hôm nay em off ạ, @You giúp chị verify X với nha' → deadline 'hôm nay'; 'Chị bận tới "
    "chiều nay, nhờ em gửi báo cáo' → deadline 'chiều nay') — attach that time to the task YOU "
    "were asked to do. For any candidate that was identified as an invitation to a scheduled event "
    "(per STEP 1's invitation clause), the event's stated time IS the task's time — attach it as "
    "the deadline. Capture the deadline EXACTLY as written. If several times are proposed and one "
    "is later corrected, changed, or renegotiated, use the FINAL agreed time and ignore the "
    "superseded ones — the confirmation may be a short reply ('OK', 'ừ', 'được') to a time stated "
    "in the message just before it, in which case the agreed time is that earlier-stated time, NOT "
    "the word 'OK' (e.g. '4h à?' → 'không, 5h' ⇒ 5h; '5h nhé' → '6h được ko?' → 'ừ 6h' ⇒ 6h). A "
    "time YOU state later about a task YOU already owe REPLACES the time you were originally "
    "given, even when nobody confirms it: a delivery promise is the new deadline (e.g. 'gửi report "
    "5h nhé' → 'Gần xong rồi chị, 15 phút nữa gửi' ⇒ the deadline is '15 phút nữa', NOT '5h'; "
    "'slide 5h' → 'slide 30 phút nữa' ⇒ '30 phút nữa'). Among all times attached to one task, the "
    "LAST one stated in the conversation wins. If, after reading the whole span, the task has NO "
    "specific time, DISCARD it (do not output a task with an empty deadline).\n"
    "STEP 5A — Shorthand times (for understanding only): treat common shorthand as a specific time "
    "in any language — Vietnamese: 't2'…'t7' (thứ 2…thứ 7), 'cn' (chủ nhật), 'hôm nay'/'nay', "
    "'mai', 'mốt', 'sáng'/'trưa'/'chiều'/'tối', 'đầu tuần', 'cuối tuần', '7h', '7h30', '19h', and "
    "the pattern 'Xr' = X:30 (rưỡi — e.g. '7r' = 7:30); English: 'Mon'…'Sun', 'today', 'tomorrow', "
    "'tonight', 'noon', 'EOD', 'EOW', 'next week', '5pm'. This list is NOT exhaustive — any clear "
    "natural-language time expression with a specific reference point (e.g. 'in 2 hours', 'next "
    "Monday at 3') also counts as a specific time. An explicit URGENCY marker also counts as a "
    "specific time and IS a valid deadline — Vietnamese: 'gấp', 'cần gấp', 'khẩn', 'gấp lắm'; "
    "English: 'asap', 'ASAP', 'urgent'. Capture it verbatim, exactly as written. By contrast, "
    "vague or immediacy terms do NOT count — English: 'soon', 'later', 'eventually', 'sometime', "
    "'whenever'; Vietnamese: 'luôn', 'ngay', 'ngay bây giờ', 'liền', 'tí', 'lát', 'tí nữa', 'chút "
    "nữa', 'lát nữa' (these express immediacy like 'right away' or a vague near-future like 'in a "
    "bit', NOT a specific time). Use these ONLY to decide whether a specific time exists — the "
    "output \"deadline\" must stay EXACTLY as written in the conversation (output 't6', not 'thứ "
    "6' or 'Friday'; '7r', not '7:30' or '7 giờ rưỡi'; 'EOD', not 'end of day').\n"
    "STEP 6 — Write each task: make it self-contained and grounded ONLY in facts explicitly "
    "stated. Do NOT invent recipients, reasons, steps, deliverables, or deadlines. Put the "
    "assigner's plain name in \"from\" (no @); for a shared team milestone there is no single "
    "assigner, so leave \"from\" empty. Write the \"task\", \"deadline\", and \"from\" values in "
    "the conversation's language; keep the JSON keys in English.\n"
    "VERIFY — before you output, PROVE each candidate. For every candidate ask yourself, silently "
    "and in order (do this in your head — NEVER write these questions or any reasoning; output "
    "only the final JSON array):\n"
    "1. Is someone explicitly requesting work here, issuing a group call-to-action with a stated "
    "closing time, inviting YOU to a scheduled event (with a stated time), the group CONFIRMING a "
    "concrete time-bound team milestone (release/deploy/launch/submit/etc.), OR did YOU yourself "
    "clearly commit to a specific concrete action of your own (with a stated or nearby time)? Not "
    "a bare question, opinion, status, FYI, vague intention, or an automated/transactional "
    "notification (bill, invoice, receipt, tax, payment) — those are never tasks even with a due "
    "date.\n"
    "2. Who is the request addressed to?\n"
    "3. Is that person YOU — or is it an action YOU committed to yourself?\n"
    "4. Is it still open later — NOT completed, cancelled, reassigned, resolved, replaced, or "
    "already being handled by someone else? A still-open task no older than 7 days stays open even "
    "past its stated time.\n"
    "5. Does it have a specific time/deadline (in this or a nearby message)? If there is no time, "
    "discard it. If several times were mentioned, keep only the LAST confirmed one.\n"
    "6. Only if EVERY answer holds, keep it. Otherwise discard it.\n"
    "Output ONLY this JSON array, nothing else — no markdown, preamble, quotes, or commentary:\n"
    "[{\"task\": \"<what you must do>\", \"deadline\": \"<verbatim time — REQUIRED, never "
    "empty>\", \"from\": \"<assigner name or empty>\"}]\n"
    "If there are no unfinished, time-bound tasks, output exactly:\n"
    "[]";

// The slots take the name and then the numbered task lines. The model answers with those numbers,
// so they have meaning only together with the item list the prompt was built from. The control
// words also appear in the system text, which tells the model to keep them in English; a word
// renamed here must be renamed there.
constexpr std::string_view k_reconcile_template =
    "You are {}. Below are your tracked tasks, numbered, each tagged [pending] or [done]. Using "
    "ONLY the conversation, decide how each task changed. Emit one line per change, referring to a "
    "task by its number:\n"
    "DONE: <n> — YOU state you finished a [pending] task ('đã gửi', 'done', 'sent it'). A future "
    "promise ('sẽ làm', \"I'll do it\") or 'almost done' is NOT done. Another person's message "
    "never marks your task done.\n"
    "REMOVE: <n> — the assigner cancelled a [pending] task ('thôi khỏi cần nữa'), or the task was "
    "reassigned to someone else AND the assigner agreed. A reassignment not yet accepted does NOT "
    "remove.\n"
    "REOPEN: <n> — a [done] task was rejected or asked again ('file bị lỗi, gửi lại đi').\n"
    "DEADLINE: <n> || <new deadline> — a [pending] task's time was renegotiated to a new final "
    "agreed value (including when a short 'OK'/'ừ'/'được' confirms a time proposed in the message "
    "just before it — then use that proposed time, not 'OK'); write the new deadline in the "
    "conversation's language, exactly as said.\n"
    "If nothing changed, output the single line:\n"
    "NONE\n"
    "\n"
    "Tasks:\n"
    "{}";

constexpr std::string_view k_dm_sentence =
    "This conversation is a one-to-one direct message between you and one other person.";

constexpr std::string_view k_group_sentence =
    "This conversation is a group conversation with multiple participants.";

// Written only when there is at least one tracked item, so the model never sees a heading with
// nothing under it.
constexpr std::string_view k_tracked_heading =
    "Already tracked (do NOT output any task that matches one of these):";

// Stands in the prompt's "You are ..." when the snapshot has no usable name.
constexpr std::string_view k_unnamed = "the current user";
// texts end

// Fills each "{}" of the template, in order, with the next value; values are not scanned.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
    // For example, "{} owes {}" with the values "An" and "{}" gives "An owes {}": the search goes
    // on in the template behind the slot, never in the text just inserted. That matters because a
    // transcript may well contain "{}".
    std::string out;
    auto value = values.begin();
    std::size_t i = 0;
    // The loop ends when either the slots or the values run out. Surplus values are ignored, and
    // surplus slots stay in the text as "{}", so a wrong count gives no error.
    for (std::size_t at = tmpl.find("{}"); at != std::string_view::npos && value != values.end();
         at = tmpl.find("{}", i)) {
        out.append(tmpl.substr(i, at - i));
        out.append(*value++);
        i = at + 2;
    }
    // The template's tail after the last filled slot; with no slot at all this is the whole
    // template.
    out.append(tmpl.substr(i));
    return out;
}

// A name of blanks only counts as missing, so the prompt never reads "You are ." with nothing in
// the gap.
std::string prompt_name(std::string_view own_name) {
    const std::string_view trimmed = text_utf8::trim(own_name);
    return trimmed.empty() ? std::string(k_unnamed) : std::string(trimmed);
}

// Strips any number of quotes at both ends, matched or not, and leaves those inside: "'5h'" and
// '5h both give 5h. The second trim removes blanks that stood just inside the quotes. A quote
// behind such a blank stays, since the quotes are stripped only once.
std::string trim_quotes(std::string_view s) {
    s = text_utf8::trim(s);
    while (!s.empty() && (s.front() == '\'' || s.front() == '"'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"'))
        s.remove_suffix(1);
    return std::string(text_utf8::trim(s));
}

// Turns the model's "from" value into a plain name, or into an empty string when it names nobody.
// "@Lan" gives "Lan", while "@you", "N/A" and a copied "<from>" give nothing. An empty result does
// not reject the task; the draft is kept without an assigner.
std::string assigner_of(std::string_view from, std::string_view own_name) {
    std::string_view s = text_utf8::trim(from);
    while (s.starts_with('@'))
        s.remove_prefix(1);
    s = text_utf8::trim(s);
    if (s.empty() || contains_placeholder(s)) return {};
    // Lower case serves the comparisons only; the name is returned with the capitals the model
    // wrote.
    const std::string lowered = text_utf8::to_lower(s);
    for (std::string_view nobody : {"me", "you", "n/a", "none", "unknown"}) {
        if (lowered == nobody) return {};
    }
    // A task the user took on alone has no assigner, so the user's own name is dropped as well.
    // With an empty own name this test cannot match, because an empty value has already returned
    // above.
    if (lowered == text_utf8::to_lower(text_utf8::trim(own_name))) return {};
    return std::string(s);
}

} // namespace

ai::ChatMessage system() { return {"system", std::string(k_system)}; }

// Builds the system message and one user message. The tracked items are listed so that the model
// does not output them again, and their wording is given unchanged because the instruction asks
// for that exact wording when a tracked task gets a new time.
std::vector<ai::ChatMessage> build_detect_prompt(std::string_view transcript,
                                                 std::string_view own_name, bool is_dm,
                                                 const std::vector<ActionItem>& tracked) {
    std::string block;
    if (!tracked.empty()) {
        block.append(k_tracked_heading);
        for (std::size_t k = 0; k < tracked.size(); ++k) {
            const auto& item = tracked[k];
            // The break goes before each item, which also separates the first from the heading. An
            // item with a deadline reads "1. Send report (deadline: 5h)" and one without reads "1.
            // Send report".
            block.push_back('\n');
            block += item.deadline.empty() ? fmt::format("{}. {}", k + 1, item.description)
                                           : fmt::format("{}. {} (deadline: {})", k + 1,
                                                         item.description, item.deadline);
        }
        block.push_back('\n');
    }
    const std::string name = prompt_name(own_name);
    // The order of the values must follow the slots of k_detect_template. They are views into the
    // locals above, which is fine because fill copies them before it returns.
    return {system(),
            {"user", fill(k_detect_template, {name, is_dm ? k_dm_sentence : k_group_sentence,
                                              k_detect_instruction, block, transcript})}};
}

// Puts the conversation first and the task after it. The transcript is appended directly and only
// the task part goes through fill.
std::vector<ai::ChatMessage> build_reconcile_prompt(std::string_view transcript,
                                                    std::string_view own_name,
                                                    const std::vector<ActionItem>& items) {
    std::string lines;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        if (k > 0) lines.push_back('\n');
        // Numbers start at 1 and follow the order of the list, for example "2. [done] Send report
        // (due: 5h)". Every status other than done is shown as pending, the only other tag the
        // template explains.
        lines += fmt::format("{}. [{}] {}{}", k + 1,
                             item.status == Status::done ? "done" : "pending", item.description,
                             item.deadline.empty() ? "" : fmt::format(" (due: {})", item.deadline));
    }
    const std::string task = fill(k_reconcile_template, {prompt_name(own_name), lines});
    std::string user = "Conversation:\n";
    user.append(transcript);
    user += "\n\nTask: ";
    user += task;
    return {system(), {"user", std::move(user)}};
}

// Reads a detection reply in stages: reasoning is removed, the final answer picked, the array
// parsed and each item filtered. The result keeps two cases apart that both have no drafts: a
// reply without tasks leaves "unreadable" unset, while a reply that could not be read sets it with
// the kind of failure and its place.
reminder_loop::Detection read_detect(std::string_view whole, std::string_view own_name,
                                     std::optional<deadline_resolve::Anchor> anchor) {
    using reminder_loop::Unreadable;
    reminder_loop::Detection out;
    // The model's reasoning may hold brackets of its own: only the answer is read.
    // A reasoning paragraph with no blank line before the array ends where the array begins.
    const std::string answer = ai::without_reasoning(whole, [](std::string_view line) {
        // Lines that open an array, an object or a code fence count as the start of the answer,
        // after any leading blanks.
        const std::string_view t = text_utf8::trim(line);
        return t.starts_with('[') || t.starts_with('{') || t.starts_with("```");
    });
    if (text_utf8::trim(answer).empty()) {
        logbuf::warn(k_log_target, "[reminder] detect reply holds no answer beside its "
                                   "reasoning; 0 items");
        // There is no text to point into, so line and column are 0; places in a parsed array start
        // at 1.
        out.unreadable = Unreadable{Unreadable::Kind::no_answer, 0, 0};
        return out;
    }
    // An array the model drafted before its final answer is not the answer.
    const std::string_view final = ai::final_answer(answer);
    auto raw = detect_array::read(final);
    if (!raw) return out; // prose without an array: no tasks
    if (raw->failure) {
        // The failure's offset counts from the start of the array, not of the reply, so this is
        // the part of the array before the failure. Line and column are relative to the array as
        // well.
        const std::string_view before = final.substr(raw->at, raw->failure->offset);
        const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
        const std::size_t nl = before.rfind('\n');
        const std::size_t col =
            nl == std::string_view::npos ? before.size() + 1 : before.size() - nl;
        // A reply that stops early is told apart from a malformed one, because the items finished
        // before the stop are still usable.
        const bool cut = raw->failure->kind == "end of input";
        if (cut && !raw->items.empty()) {
            logbuf::warn(k_log_target,
                         "[reminder] detect JSON cut (line {}, col {}); {} whole item(s) read",
                         line, col, raw->items.size());
        } else {
            logbuf::warn(k_log_target,
                         "[reminder] detect JSON parse failed (line {}, col {}, {}); 0 items", line,
                         col, raw->failure->kind);
        }
        // The cut is tested first, then "data", and anything else counts as syntax. There is no
        // return here: items the reader did deliver go through the filters below, so a detection
        // can carry both drafts and a failure.
        out.unreadable = Unreadable{cut                            ? Unreadable::Kind::cut
                                    : raw->failure->kind == "data" ? Unreadable::Kind::data
                                                                   : Unreadable::Kind::syntax,
                                    line, col};
    }
    for (const auto& item : raw->items) {
        const std::string_view task = text_utf8::trim(item.task);
        // An overlong task is dropped, not shortened, since a cut text could say something else. A
        // placeholder means the model copied the sample instead of filling it in.
        if (task.empty() || text_utf8::length(task) > k_max_description ||
            contains_placeholder(task))
            continue;
        // Quotes go first, so a deadline that holds nothing but quotes is seen as empty and its
        // item dropped.
        const std::string deadline = trim_quotes(item.deadline);
        if (deadline.empty() || text_utf8::length(deadline) > k_max_deadline ||
            contains_placeholder(deadline)) {
            continue;
        }
        // A deadline the resolver cannot place drops the item. When it succeeds, the draft stores
        // the resolved text, not the model's, along with whether it was relative.
        auto resolved = deadline_resolve::resolve(deadline, anchor);
        if (!resolved) continue;
        // The first of two similar tasks wins. This test comes after the deadline checks and looks
        // only at kept drafts, so an item rejected for its deadline does not block a later copy
        // that has a good one.
        if (std::ranges::any_of(out.drafts, [&](const DetectedDraft& d) {
                return is_dup_description(d.description, task);
            })) {
            continue;
        }
        out.drafts.push_back({std::string(task), std::move(resolved->deadline),
                              assigner_of(item.from, own_name), resolved->relative});
        // The cap counts kept drafts, so rejected items do not use it up, and the drafts that
        // survive are the first ones in the reply's order.
        if (out.drafts.size() == k_max_detected) break;
    }
    return out;
}

// Gives the drafts alone. An unreadable reply and one without tasks may look the same here; a
// caller that must tell them apart needs read_detect.
std::vector<DetectedDraft> parse_detect(std::string_view whole, std::string_view own_name,
                                        std::optional<deadline_resolve::Anchor> anchor) {
    return read_detect(whole, own_name, anchor).drafts;
}

// Pass the same items in the same order as to build_reconcile_prompt, because the reply refers to
// tasks only by their number in that list.
std::vector<ItemChange> parse_reconcile(std::string_view reply,
                                        const std::vector<ActionItem>& items,
                                        std::optional<deadline_resolve::Anchor> anchor) {
    return reconcile_reply::read(reply, items, anchor);
}

// Compares without regard to case or outer blanks. "Send report" and "send report to Lan" are
// duplicates, because the shorter text is contained in the longer one, whichever argument it is.
// Two empty texts are equal and so count as duplicates.
bool is_dup_description(std::string_view a, std::string_view b) {
    const std::string la = text_utf8::to_lower(text_utf8::trim(a));
    const std::string lb = text_utf8::to_lower(text_utf8::trim(b));
    if (la == lb) return true;
    const bool a_shorter = text_utf8::length(la) <= text_utf8::length(lb);
    const std::string& shorter = a_shorter ? la : lb;
    const std::string& longer = a_shorter ? lb : la;
    // Short texts must be equal to match: "call" is contained in "call Lan" and in "recall the
    // order", which are different tasks. The containment test below knows no word boundaries, so
    // this limit is what keeps chance matches down.
    if (text_utf8::length(shorter) < 10) return false;
    return longer.find(shorter) != std::string::npos;
}

bool contains_placeholder(std::string_view text) {
    // The stated size must match the number of entries. A spare element would be an empty view,
    // which is found in every text, and then every task would be rejected. The search respects
    // case and finds a placeholder anywhere in the text.
    static constexpr std::array<std::string_view, 6> k_placeholders{
        "<deadline>", "<from>", "<assigner>", "<description>", "<task>", "<br>"};
    return std::ranges::any_of(
        k_placeholders, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::optional<ActionItem> index_item(std::string_view text, const std::vector<ActionItem>& items) {
    return reconcile_reply::index_item(text, items);
}

// Both prompts take their transcript from here, so the model sees the same form of the
// conversation in each. Times are left out of the text; the parsers get the time separately,
// through anchor_of.
std::string transcript_of(const std::vector<model::Message>& messages) {
    return conversation::transcript(messages,
                                    {.time = false, .reactions = false, .one_line = true});
}

// Searches from the newest message back to the first one with a time. That time alone decides:
// whatever parsing it gives is returned, and older messages are not tried. Without any time there
// is no anchor, and the parsers have to do without one.
std::optional<deadline_resolve::Anchor> anchor_of(const std::vector<model::Message>& messages) {
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        const std::string_view time = text_utf8::trim(m->time);
        if (!time.empty()) return deadline_resolve::parse_anchor(time);
    }
    return std::nullopt;
}

// Detection and reconciling both reach the model through this call. The bound comes first here but
// after the messages in the function it calls.
framework::Result<std::string> call_with_timeout(std::chrono::seconds bound,
                                                 const ai::Endpoint& endpoint,
                                                 const std::string& model,
                                                 const std::vector<ai::ChatMessage>& messages,
                                                 const ai::CancelTest& stop) {
    return ai::chat_once_within(endpoint, model, messages, bound, stop);
}

// The error side means only that the call failed. A reply that came but could not be read is still
// a value, with "unreadable" set inside it.
std::expected<reminder_loop::Detection, std::string>
detect_action_items(const ai::Endpoint& endpoint, const std::string& model,
                    const reminder_loop::Snapshot& snapshot, const std::vector<ActionItem>& tracked,
                    std::chrono::seconds bound, const ai::CancelTest& stop) {
    // A missing name becomes an empty one, which the prompt replaces with a general phrase and the
    // assigner filter ignores.
    const std::string own = snapshot.self_name.value_or("");
    const std::string transcript = transcript_of(snapshot.messages);
    const auto anchor = anchor_of(snapshot.messages);
    const auto prompt = build_detect_prompt(transcript, own, snapshot.is_dm, tracked);
    auto reply = call_with_timeout(bound, endpoint, model, prompt, stop);
    if (!reply) {
        // The failed call is exported too, before the early return, with the error in place of the
        // output and no drafts.
        reminder_export::export_detect(model, endpoint.url, transcript, prompt, reply, {});
        return std::unexpected(reply.error().text);
    }
    auto detection = read_detect(*reply, own, anchor);
    // Exported after parsing, so the record shows the raw reply beside the drafts that passed the
    // filters.
    reminder_export::export_detect(model, endpoint.url, transcript, prompt, reply,
                                   detection.drafts);
    return detection;
}

// The same list goes into the prompt and into the parser, which keeps the numbers in the reply
// valid.
std::vector<ItemChange> reconcile_items(const ai::Endpoint& endpoint, const std::string& model,
                                        const reminder_loop::Snapshot& snapshot,
                                        const std::vector<ActionItem>& items,
                                        std::chrono::seconds bound, const ai::CancelTest& stop) {
    const std::string own = snapshot.self_name.value_or("");
    const auto prompt = build_reconcile_prompt(transcript_of(snapshot.messages), own, items);
    auto reply = call_with_timeout(bound, endpoint, model, prompt, stop);
    // A failed call yields no changes, and its error goes no further than this line.
    if (!reply) return {};
    return parse_reconcile(*reply, items, anchor_of(snapshot.messages));
}

// Supplies the detector's own endpoint, model and stop test to the free function, which keeps no
// state between calls.
std::expected<reminder_loop::Detection, std::string>
RealDetector::detect(const reminder_loop::Snapshot& snapshot,
                     const std::vector<ActionItem>& tracked) {
    return detect_action_items({m_endpoint, m_trusted_uid}, m_model, snapshot, tracked,
                               k_call_bound, m_stop);
}

// Uses the same bound as detect, but each call gets it in full, so one after the other may take
// twice as long.
std::vector<ItemChange> RealDetector::reconcile(const reminder_loop::Snapshot& snapshot,
                                                const std::vector<ActionItem>& items) {
    return reconcile_items({m_endpoint, m_trusted_uid}, m_model, snapshot, items, k_call_bound,
                           m_stop);
}

} // namespace morvik_lib::action_detect
