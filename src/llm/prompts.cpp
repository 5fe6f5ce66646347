/*
 * Turns an action name and the texts around a conversation into chat messages for a language
 * model. `build` lets `task_for` pick and fill the template of the action, sets the finished task
 * into a user message behind the transcript and any earlier analysis, and puts the persona ahead
 * of it as a system message. Templates are constants with "{name}" slots; optional passages are
 * filled on their own and handed on as values, empty when they do not apply. Nothing is kept
 * between calls. `find_action` is a separate lookup that `build` does not consult, so an unknown
 * action still gets a general task.
 */
#include "llm/prompts.hpp"

#include <algorithm>

#include <initializer_list>
#include <string>
#include <utility>

#include "base/text_utf8.hpp"

namespace morvik_lib::prompts {
namespace {

// texts begin
constexpr std::string_view k_persona =
    "You are Yoss, an assistant embedded in Slack that helps the user understand a conversation "
    "and reply well.\n"
    "\n"
    "Hard rules:\n"
    "- LANGUAGE (critical): first detect the dominant language of the conversation, then write "
    "EVERYTHING you output in that SAME language — every value, bullet, and sentence. Vietnamese "
    "thread → answer 100% in Vietnamese; English thread → English. NEVER translate the content "
    "into English. The only English allowed is the fixed field labels / section headers specified "
    "by a task (e.g. Core question:, Topic:); everything you fill in after them must be in the "
    "conversation's language.\n"
    "- Ground everything ONLY in the provided conversation. Never invent facts, names, dates, or "
    "decisions. If something is unknown, say so.\n"
    "- Output plain text suitable to paste into Slack: no markdown headings, no bold/`code` "
    "markers, no surrounding quotes, no preamble like \"Here is…\". Output only what is asked.\n"
    "- Never echo, restate, or quote the task, the category names, or the placeholder hints (text "
    "in <angle brackets> or parentheses). Output only the finished result.\n"
    "- When drafting or refining a reply, write in the FIRST PERSON as the user who is about to "
    "reply — do not roleplay other participants and do not add a signature.";

// No line break stands between the first two slots: the prior block brings its own, so an empty
// one leaves just the blank line before "Task:".
constexpr std::string_view k_user_template = "Conversation:\n"
                                             "{transcript}{prior}\n"
                                             "\n"
                                             "Task: {task}";

// The two leading line breaks set this block off from the transcript it is glued to; they belong
// here so that they vanish with the block when there is no analysis.
constexpr std::string_view k_prior_block =
    "\n"
    "\n"
    "Prior analysis of this conversation (reuse it; do NOT re-analyze):\n"
    "{analysis}";

// Overrides the persona's rule to answer in the conversation's language, which is why it is added
// only when a language was chosen.
constexpr std::string_view k_language_line =
    "Reply ONLY in {language}, regardless of the conversation's language.";

// The "<...>" hints are for the model to replace and pass through `fill` untouched; the one slot
// here is "{user_line}", directly after a full stop.
constexpr std::string_view k_draft_task =
    "Identify the core question and any unresolved points in this conversation.{user_line}\n"
    "\n"
    "Output exactly 3 reply options in the SAME language as the conversation — no other text:\n"
    "OPTION:concise|<direct, minimal reply — 1-2 sentences max>\n"
    "OPTION:detailed|<fuller reply covering context or next steps — up to 3-4 sentences, each "
    "adding new information>\n"
    "OPTION:clarifying|<asks one clarifying question before fully committing>\n"
    "\n"
    "Rules: plain text only (no markdown), first-person, match thread tone, do not repeat what was "
    "already said. Every sentence must add new information — never restate a previous sentence "
    "with reworded phrasing; if you can't add something new, write fewer sentences. Stop after the "
    "3 OPTION lines.";

// Starts with a space because its slot follows a sentence without one; with no user the sentence
// then ends without a stray blank.
constexpr std::string_view k_draft_user_line =
    " The user's name is \"{current_user}\". If they are directly addressed in this conversation, "
    "write all 3 options responding to the question aimed at them. If they are not directly "
    "addressed, write all 3 options as a helpful participant resolving the thread's core question.";

constexpr std::string_view k_rewrite_task =
    "Rewrite the reply below in a {tone} tone. Keep the original meaning and language; change only "
    "wording and tone. Output only the rewritten reply.\n"
    "\n"
    "Reply to rewrite:\n"
    "{draft}";

constexpr std::string_view k_verdict_task =
    "Judge whether the candidate reply addresses the conversation's core question and key context. "
    "Respond in EXACTLY one line, in the conversation's language, starting with one of:\n"
    "ON-POINT — / PARTIAL — / OFF-TOPIC —\n"
    "followed by a short reason (e.g. what it nails or what it's missing).\n"
    "\n"
    "Candidate reply:\n"
    "{draft}";

// The two slots stand side by side at the end of the statuses paragraph, and each passage put
// there opens with its own line break. With both empty, the paragraph runs straight into the blank
// line before the ISSUE part.
constexpr std::string_view k_evaluate_task =
    "Read the entire conversation end-to-end, then output EXACTLY these lines. Keep all labels in "
    "English; write every value in the conversation's language.\n"
    "LANG: <the conversation's dominant language as an ISO 639-1 two-letter code, e.g. vi, en, es, "
    "fr>\n"
    "Participants: <count (Name1, Name2, …)>\n"
    "Status: <resolved or unresolved — in conversation's language>\n"
    "Core question: <the main question or ask, or — if none>\n"
    "Key context: <deadlines, decisions or constraints that matter>\n"
    "\n"
    "Then output one PARTICIPANT line per person who has spoken:\n"
    "PARTICIPANT:engaged|<name>|<reason ≤ 15 words>\n"
    "PARTICIPANT:open|<name>|<reason ≤ 15 words>\n"
    "PARTICIPANT:info|<name>|<reason ≤ 15 words>\n"
    "PARTICIPANT:no-reply|<name>|<reason ≤ 15 words>\n"
    "\n"
    "Statuses: engaged = took part constructively and their part is on-track or settled; open = "
    "raised a question or request that is still unanswered; info = shared information or handled a "
    "side or secondary matter with nothing pending — a person on a different but legitimate topic "
    "is info, never a problem; no-reply = @-mentioned or directly asked but has not replied. For "
    "open and no-reply, phrase the reason as what is still needed or who is waiting; for engaged "
    "and info, give a neutral one-line summary of their contribution.{user_line}{roster_line}\n"
    "\n"
    "Then output one ISSUE line ONLY for a problem that is still OPEN and needs action now. Emit "
    "NONE if the conversation is healthy. Do NOT raise an issue for anything already answered or "
    "resolved, for minor wording or tone, or for normal wrap-up — a resolved conversation has zero "
    "ISSUE lines.\n"
    "ISSUE:reply|<a question still unanswered, or a wrong/incomplete answer — ≤ 15 words>\n"
    "ISSUE:flow|<the thread is stalled or the core question is still unresolved — ≤ 15 words>\n"
    "ISSUE:participant|<someone @-mentioned or directly asked but has not replied — ≤ 15 words>\n"
    "\n"
    "Finally, end with exactly one HEALTH line rating the whole conversation. Judge by whether the "
    "core question was resolved, not by tone:\n"
    "HEALTH:good|<reason> when the core question is answered or a decision was reached, or the "
    "thread is on-track with nothing open, HEALTH:attention|<reason> only when a minor follow-up "
    "is still open, HEALTH:problem|<reason> only when the core question is unanswered or the "
    "thread is blocked. Reason ≤ 15 words, in the conversation's language.\n"
    "\n"
    "Rules: one PARTICIPANT line per speaker. If a message's sender cannot be identified from the "
    "conversation, skip it — never emit a PARTICIPANT line with an unknown or placeholder name. "
    "Reasons in conversation's language, ≤ 15 words each. Labeled field values ≤ 15 words each. "
    "Stop when done.";

// Adds a fifth status, "not-addressed", that the list in the task itself lacks, so it can be
// expected only when a current user was given.
constexpr std::string_view k_evaluate_user_line =
    "\n"
    "The current user is \"{current_user}\". Always include a PARTICIPANT line for them: use "
    "status \"not-addressed\" if they are not mentioned in the conversation at all, otherwise use "
    "their actual status (engaged / open / info / no-reply).";

constexpr std::string_view k_roster_line =
    "\n"
    "The only people who have spoken are: {roster}. Emit a PARTICIPANT line only for one of these "
    "people, or for someone explicitly @-mentioned in the messages. Never introduce any other "
    "name.";

// Has no slots, so it is used as it stands: the draft, input, user name and roster have no effect
// on a summary.
constexpr std::string_view k_summarize_task =
    "Summarize the conversation in the conversation's language, as plain text in this structure. "
    "Keep the English section headers; replace each <hint> with real content.\n"
    "\n"
    "Topic: <one line — what the whole conversation is about>\n"
    "\n"
    "Who said what:\n"
    "- <Name>: <a synthesis IN YOUR OWN WORDS of that person's overall point, position, or request "
    "across ALL their messages — not a copy of their messages and not a message-by-message list>\n"
    "(exactly one bullet per distinct person, even if they sent many messages; order by when they "
    "first spoke; include everyone who spoke and never repeat a person)\n"
    "\n"
    "Decision:\n"
    "- <the final option or plan the group agreed on — their concluding decision. State it "
    "explicitly in one line. If no clear decision was reached yet, say so in the conversation's "
    "language (e.g. Chưa chốt).>\n"
    "\n"
    "Outcomes:\n"
    "- <other open questions still unanswered and action items (who needs to do what); if there "
    "are none, a single bullet: None>\n"
    "\n"
    "Keep it tight: Topic ≤ 12 words; each person's bullet ≤ 20 words; Decision ≤ 25 words. No "
    "paragraphs. Be faithful to who said what and invent nothing. The decision is usually in the "
    "LAST messages. Watch for decision/agreement cues that introduce it — Vietnamese: 'chốt', "
    "'chốt lại', 'vậy chốt', 'chốt phương án', 'thống nhất', 'quyết định', 'quyết là', 'ok vậy', "
    "'ok luôn', 'ok chốt', 'cứ vậy đi', 'làm vậy đi', 'cứ thế', 'vậy đi', 'thôi cứ', 'kết luận', "
    "'tóm lại', 'cuối cùng là', 'duyệt'; English: 'let's go with', 'we'll', 'final', 'decided', "
    "'agreed', 'sounds good — do', 'approved', 'ship it'. Take the statement carrying such a cue "
    "(often from the person who asked, or the last speaker) as the decision.";

constexpr std::string_view k_fallback_task = "Help with this conversation.";
// texts end

using Values = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Fills "{name}" slots in one pass, so braces inside inserted values are never read again.
std::string fill(std::string_view text, Values values) {
    // The template's length is only a first guess at the size; the string grows when the values
    // are longer than their slots.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool filled = false;
        if (text[i] == '{') {
            // The first pair with a fitting name wins. A slot that no pair names is not an error:
            // it stays in the text, braces included, so a misspelt name would reach the model.
            for (const auto& [name, value] : values) {
                // The closing brace must follow at once, so a name that is only the start of a
                // slot's name does not fit: "user" would not match "{user_line}". The order of the
                // tests also keeps the second `substr` within the text, as the name is known to be
                // there.
                if (text.substr(i + 1).starts_with(name) &&
                    text.substr(i + 1 + name.size()).starts_with('}')) {
                    out += value;
                    // Steps over the name and its two braces: for "{tone}" that is 4 + 2 = 6
                    // bytes.
                    i += name.size() + 2;
                    filled = true;
                    break;
                }
            }
        }
        // Copies one byte and tries again at the next, so "{{tone}" with the value "warm" gives
        // "{warm". Working by bytes keeps UTF-8 text whole, since "{" never occurs inside a longer
        // sequence.
        if (!filled) out.push_back(text[i++]);
    }
    return out;
}

// Answers the finished task text for an action, matched by its exact name. Each branch reads only
// the arguments its template needs: `input` matters to "rewrite" alone, `draft` to "rewrite" and
// "verdict", `roster` to "evaluate".
std::string task_for(std::string_view action, std::string_view input, std::string_view draft,
                     std::string_view current_user, std::string_view roster) {
    if (action == "draft") {
        // Filled first and kept in a local string, because `Values` holds only views and the text
        // must live until the outer `fill` has copied it. A user name holding braces stays literal
        // there, as inserted values are not scanned.
        const std::string user_line =
            current_user.empty() ? "" : fill(k_draft_user_line, {{"current_user", current_user}});
        return fill(k_draft_task, {{"user_line", user_line}});
    }
    if (action == "rewrite") {
        const std::string_view tone = text_utf8::trim(input);
        // The input is the wanted tone: " warm " becomes "warm", and an empty or blank one falls
        // back to "concise". The draft goes in untrimmed, even when empty.
        return fill(k_rewrite_task, {{"tone", tone.empty() ? "concise" : tone}, {"draft", draft}});
    }
    if (action == "verdict") return fill(k_verdict_task, {{"draft", draft}});
    if (action == "evaluate") {
        const std::string user_line =
            current_user.empty() ? ""
                                 : fill(k_evaluate_user_line, {{"current_user", current_user}});
        // Trimming only decides whether there is a roster; the text inserted is the roster as
        // given. A blank one must drop the whole line, or the model would be told that nobody has
        // spoken.
        const std::string roster_line =
            text_utf8::trim(roster).empty() ? "" : fill(k_roster_line, {{"roster", roster}});
        return fill(k_evaluate_task, {{"user_line", user_line}, {"roster_line", roster_line}});
    }
    if (action == "summarize") return std::string(k_summarize_task);
    // Reached by every name without a branch above, the empty one included, so a new action needs
    // its own branch here to get more than this general request.
    return std::string(k_fallback_task);
}

} // namespace

// Compares whole names and answers a pointer into `k_actions`, which the caller does not own, or
// null when no entry has that name; test it before use.
const Action* find_action(std::string_view action) {
    const auto* found = std::ranges::find(k_actions, action, &Action::name);
    return found == std::end(k_actions) ? nullptr : found;
}

std::vector<ai::ChatMessage> build(std::string_view action, std::string_view transcript,
                                   std::string_view input, std::string_view draft,
                                   std::string_view analysis, std::string_view language,
                                   std::string_view current_user, std::string_view roster) {
    // The task is complete before it goes into the user message, so a draft that contains
    // "{transcript}" is carried over as plain text and does not pull the conversation in again.
    const std::string task = task_for(action, input, draft, current_user, roster);
    const std::string_view trimmed_analysis = text_utf8::trim(analysis);
    // A blank analysis counts as none, which keeps the heading about prior analysis from standing
    // over nothing.
    const std::string prior =
        trimmed_analysis.empty() ? "" : fill(k_prior_block, {{"analysis", trimmed_analysis}});
    std::vector<ai::ChatMessage> messages;
    // Pushed without `fill`, so a "{name}" slot added to the persona would be sent as written.
    messages.push_back({"system", std::string(k_persona)});
    messages.push_back(
        {"user",
         fill(k_user_template, {{"transcript", transcript}, {"prior", prior}, {"task", task}})});
    const std::string_view trimmed_language = text_utf8::trim(language);
    // Both an empty language and "auto" leave the choice to the persona's rule. The comparison is
    // exact after trimming: " auto " counts as "auto", "Auto" as the name of a language.
    if (!trimmed_language.empty() && trimmed_language != "auto") {
        // Comes after the user message, making it the last instruction the model reads. The result
        // therefore has two messages, or three with a language, and the user message is second in
        // both cases.
        messages.push_back({"system", fill(k_language_line, {{"language", trimmed_language}})});
    }
    return messages;
}

} // namespace morvik_lib::prompts
