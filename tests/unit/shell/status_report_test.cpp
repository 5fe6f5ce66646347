#include "shell/status_report.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

namespace sr = morvik_lib::status_report;

// The server's words reach the terminal on their one line, escaped as the log escapes them.
TEST(StatusReport, ServerWordsStayOnTheirLineInOrder) {
    sr::Inputs down;
    down.endpoint = "http://localhost:1234";
    down.health = {false, {}, "HTTP 500 Internal Server Error: x\nmodel server: ok\xE2\x80\xAE"};
    const std::string text = sr::render(down);
    EXPECT_NE(text.find("model server: http://localhost:1234 does not answer (HTTP 500 Internal "
                        "Server Error: x\\nmodel server: ok\\u202e); set"),
              std::string::npos)
        << text;

    sr::Inputs up;
    up.endpoint = "http://localhost:1234";
    up.health = {true,
                 {"a\x1b[2Jb", "c\xC2\x85"
                               "d"},
                 std::nullopt};
    const std::string listed = sr::render(up);
    EXPECT_NE(listed.find("answers (a\\x1b[2Jb, c\\u0085d)\n"), std::string::npos) << listed;
    for (const std::string& t : {text, listed})
        EXPECT_EQ(std::ranges::count(t, '\n'), 4) << t; // settings, model server, login, stop
}

} // namespace
