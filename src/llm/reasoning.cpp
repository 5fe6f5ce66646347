#include "llm/reasoning.hpp"

#include <algorithm>
#include <vector>

#include "base/text_fold.hpp"
#include "base/text_utf8.hpp"
#include "llm/answer_forms.hpp"
#include "llm/markers.hpp"

namespace morvik_lib::ai {
namespace {

using answer_forms::table;

// The earliest of `patterns` from `from` on (the longest where two begin at one place), in one
// walk over the text, so that the whole answer is read once however many leaks it holds.
struct Found {
    text_fold::Hit hit;
    std::size_t index = 0;
};
template <typename Patterns, typename Of>
Found earliest(std::string_view text, const Patterns& patterns, Of of, std::size_t from) {
    // Each pattern's first character, folded: the text's is folded once per place.
    std::vector<char32_t> firsts;
    for (const auto& p : patterns) {
        std::size_t n = 0;
        firsts.push_back(of(p).empty() ? 0 : text_fold::fold_at(of(p), 0, n));
    }
    for (std::size_t at = from, n = 0; at < text.size(); at += n) {
        const char32_t here = text_fold::fold_at(text, at, n);
        Found best;
        for (std::size_t k = 0; k < patterns.size(); ++k) {
            if (firsts[k] != here) continue;
            const std::size_t length = text_fold::match_at(text, at, of(patterns[k]));
            if (length > best.hit.length) best = {{at, length}, k};
        }
        if (best.hit) return best;
    }
    return {};
}

const auto k_self = [](const std::string& s) -> std::string_view { return s; };

bool is_template_leak(std::string_view close) {
    const auto same = [&](const std::string& t) {
        return t.size() == close.size() && text_fold::match_at(t, 0, close) == t.size();
    };
    return std::ranges::any_of(table().tokens, same) || std::ranges::any_of(table().roles, same);
}

std::string without_wrappers(std::string_view text) {
    const auto& wrappers = table().wrappers;
    const auto open_of = [](const answer_forms::Wrapper& w) -> std::string_view { return w.open; };
    // A close before any open ends reasoning the server's template opened before the answer.
    std::vector<std::string> orphans;
    for (const auto& w : wrappers)
        for (const auto& c : w.close)
            if (!is_template_leak(c)) orphans.push_back(c);
    std::size_t at = 0;
    if (const Found close = earliest(text, orphans, k_self, 0); close.hit) {
        const Found open = earliest(text, wrappers, open_of, 0);
        if (!open.hit || close.hit.at < open.hit.at) at = close.hit.at + close.hit.length;
    }
    std::string out;
    while (at < text.size()) {
        const Found open = earliest(text, wrappers, open_of, at);
        if (!open.hit) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, open.hit.at - at));
        const Found close =
            earliest(text, wrappers[open.index].close, k_self, open.hit.at + open.hit.length);
        if (!close.hit) break; // left open: reasoning to the end
        at = close.hit.at + close.hit.length;
    }
    return out;
}

std::size_t line_end_after(std::string_view text, std::size_t at) {
    if (text.substr(at).starts_with("\r\n")) return 2;
    if (at < text.size() && text[at] == '\n') return 1;
    return 0;
}

// The template's leaks: another turn cut off, role headers with their line end and tokens.
std::string without_template(std::string_view text) {
    const auto& t = table();
    if (const Found cut = earliest(text, t.cut, k_self, 0); cut.hit)
        text = text.substr(0, cut.hit.at);
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const Found role = earliest(text, t.roles, k_self, at);
        const Found token = earliest(text, t.tokens, k_self, at);
        const bool is_role =
            role.hit && (!token.hit || role.hit.at < token.hit.at ||
                         (role.hit.at == token.hit.at && role.hit.length >= token.hit.length));
        const Found& next = is_role ? role : token;
        if (!next.hit) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, next.hit.at - at));
        at = next.hit.at + next.hit.length;
        if (is_role) at += line_end_after(text, at);
    }
    return out;
}

// A header the template leaves at the very start: alone on its line or before a colon, or
// before anything when it ends in a sign ("[/INST]").
std::string_view without_leading(std::string_view text) {
    for (bool dropped = true; dropped;) {
        dropped = false;
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return {};
        text.remove_prefix(first);
        for (const auto& word : table().leading) {
            const std::size_t n = text_fold::match_at(text, 0, word);
            if (n == 0) continue;
            const std::string_view rest = text.substr(n);
            const std::string_view after =
                rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));
            const bool ends_in_sign = !text_utf8::is_alnum(static_cast<unsigned char>(word.back()));
            if (after.empty() || after.front() == '\n' || after.front() == '\r')
                text = after;
            else if (after.front() == ':')
                text = after.substr(1);
            else if (ends_in_sign)
                text = rest;
            else
                continue;
            dropped = true;
            break;
        }
    }
    return text;
}

// The paragraphs of `text`, each with the blank lines after it, as [begin, end) byte ranges;
// blank lines before the first are a range of their own.
std::vector<std::pair<std::size_t, std::size_t>> paragraphs(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    bool after_blank = true;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const bool blank = text_utf8::trim(text.substr(at, end - at)).empty();
        if ((!blank && after_blank) || out.empty())
            out.emplace_back(at, end);
        else
            out.back().second = end;
        after_blank = blank;
        at = end;
    }
    return out;
}

// A line that opens a paragraph of reasoning: a reasoning label and a colon, or the label alone.
bool opens_reasoning(std::string_view line, const std::vector<markers::Words>& labels) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const auto hit = markers::marker_of(line.substr(first), labels);
    return hit && (hit->separated || text_utf8::trim(hit->rest).empty());
}

// A paragraph opened by a reasoning label is reasoning up to the next blank line. Where it runs
// to the end of an answer that showed nothing before it, the answer begins at its first line
// in the asked form.
std::string without_reasoning_paragraphs(std::string_view text, const AnswerLine& answer_line) {
    std::vector<markers::Words> labels;
    for (const auto& p : table().paragraphs)
        labels.push_back({p});
    const auto parts = paragraphs(text);
    std::string out;
    bool shown = false;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string_view part = text.substr(parts[k].first, parts[k].second - parts[k].first);
        const std::size_t eol = part.find('\n');
        if (!opens_reasoning(part.substr(0, eol), labels)) {
            out.append(part);
            shown = shown || !text_utf8::trim(part).empty();
            continue;
        }
        // It runs to the end when no blank line follows it.
        const std::size_t last = part.find_last_not_of(" \t\r\n");
        const bool to_the_end =
            k + 1 == parts.size() &&
            std::ranges::count(part.substr(last == std::string_view::npos ? 0 : last), '\n') <= 1;
        if (!to_the_end || shown || !answer_line || eol == std::string_view::npos) continue;
        // The lines after the label's, up to the first in the asked form.
        for (std::size_t at = eol + 1; at < part.size();) {
            std::size_t end = part.find('\n', at);
            end = end == std::string_view::npos ? part.size() : end + 1;
            std::string_view line = part.substr(at, end - at);
            if (line.ends_with('\n')) line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (answer_line(line)) {
                out.append(part.substr(at));
                break;
            }
            at = end;
        }
    }
    return out;
}

// The labels a model writes before its answer once it drafted one, one row each.
const std::vector<markers::Words>& final_labels() {
    static const std::vector<markers::Words> k_labels = {
        {"Final answer"}, {"Final output"}, {"Final"}, {"Answer"}, {"Output"}};
    return k_labels;
}

} // namespace

std::string_view final_answer(std::string_view answer) {
    std::string_view out = answer;
    for (std::size_t at = 0; at < answer.size();) {
        std::size_t end = answer.find('\n', at);
        end = end == std::string_view::npos ? answer.size() : end + 1;
        const std::string_view line = answer.substr(at, end - at);
        if (const auto hit = markers::marker_of(line, final_labels()); hit && hit->separated)
            out = answer.substr(at + static_cast<std::size_t>(hit->rest.data() - line.data()));
        at = end;
    }
    return out;
}

std::string without_reasoning(std::string_view text, const AnswerLine& answer_line) {
    const std::string unwrapped = without_wrappers(text);
    const std::string clean = without_template(unwrapped);
    return without_reasoning_paragraphs(without_leading(clean), answer_line);
}

} // namespace morvik_lib::ai
