#pragma once
// The one rule by which a marker word is found at the start of a line of a model's answer, as
// the page finds it: small models dress the asked form up with a heading, a list bullet or
// number, emphasis, square brackets, blanks around ":" and another letter case. Each kind of
// dress is one row of a table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik_lib::markers {

struct Hit {
    std::string word;       // the marker as it is asked for
    std::string_view rest;  // of the line, after the word, its separator and their dress
    bool separated = false; // a colon followed the word
    bool dressed = false;   // a heading, emphasis or a bracket stood before it
};

struct Rule {
    // A number may follow the word ("OPTION 2:"), and a bar or a dash may stand for the colon.
    bool numbered = false;
    // A line of a quoted block ("> DONE: 1") counts: no for lines the model only quotes.
    bool quoted = true;
};

// One marker: the word as asked first, then the other words that stand for it.
using Words = std::vector<std::string>;

// The marker of `line` among `markers` (the longest word that fits), or nothing.
std::optional<Hit> marker_of(std::string_view line, const std::vector<Words>& markers,
                             Rule rule = {});

// The dress that may open a line before a marker, as its length in bytes.
std::size_t lead_of(std::string_view line, bool quoted = true);

} // namespace morvik_lib::markers
