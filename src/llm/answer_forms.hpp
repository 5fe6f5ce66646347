#pragma once
// The one table of the forms local models wrap their answers in (reasoning wrappers and
// paragraphs, chat-template tokens, translated marker words), shared with the page: the build
// embeds the page's data file, read here once. Every string matches in any letter case.
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::answer_forms {

struct Wrapper {
    std::string open;
    std::vector<std::string> close; // the first of these that follows ends it
};

struct Table {
    std::vector<Wrapper> wrappers;
    std::vector<std::string> paragraphs; // labels of a reasoning paragraph
    std::vector<std::string> tokens;     // dropped wherever they stand
    std::vector<std::string> roles;      // a header of the answer's own turn
    std::vector<std::string> leading;    // dropped only at the start of the answer
    std::vector<std::string> cut;        // the header of another turn: the answer ends there
    // A marker word as it is asked for, then its translations.
    std::vector<std::vector<std::string>> markers;
};

// The embedded table; a build whose table does not read fails its first use loudly in tests.
const Table& table();

// `word` and the translations the table gives of it (matched in any case).
std::vector<std::string> words_for(std::string_view word);

} // namespace morvik_lib::answer_forms
