// The command line: options, refusals, and what a start at login repeats.
#include "shell/cli.hpp"

#include <gtest/gtest.h>

namespace {

using morvik_lib::cli::login_args;
using morvik_lib::cli::parse;

// An option with a value takes the argument after it, while --control stands alone, so the --host
// that follows it is still read as an option.
TEST(Cli, OptionsAndRefusals) {
    auto o =
        parse({"--port", "8080", "--scene", "demo/desktop.json", "--control", "--host", "web"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->port, 8080);
    EXPECT_EQ(o->scene, "demo/desktop.json");
    EXPECT_TRUE(o->control);
    EXPECT_FALSE(o->help);
    EXPECT_TRUE(parse({"--help"})->help);

    // Each case pins the full error text: 65536 is one past the highest port, "12x" starts with
    // digits but is not wholly a number, and --scene comes last with nothing after it.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--scene"}, "--scene needs a value"},
        {{"--port", "65536"}, "--port must be a number from 0 to 65535"},
        {{"--port", "12x"}, "--port must be a number from 0 to 65535"},
        {{"--host", "gtk3"}, "--host must be gtk or web"},
    };
    for (const auto& [args, error] : refused) {
        auto r = parse(args);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error(), error);
    }
}

TEST(Cli, LoginArgsRepeatHostAndAbsoluteSceneOnly) {
    auto o = parse({"--host", "web", "--scene", "demo/../demo/desktop.json", "--port", "9000",
                    "--control", "--desktop-journal", "j.jsonl"});
    ASSERT_TRUE(o);
    // The relative scene is joined to the given folder and its "demo/.." is folded away; port,
    // control and journal are dropped.
    EXPECT_EQ(login_args(*o, "/home/me/morvik"),
              (std::vector<std::string>{"--host", "web", "--scene",
                                        "/home/me/morvik/demo/desktop.json"}));
    // An absolute scene ignores the folder, and its blank stays inside one unquoted argument.
    o->scene = "/srv/scenes/a b.json";
    EXPECT_EQ(login_args(*o, "/elsewhere"),
              (std::vector<std::string>{"--host", "web", "--scene", "/srv/scenes/a b.json"}));
    EXPECT_EQ(login_args(*parse({"--host", "web"}), "/x"),
              (std::vector<std::string>{"--host", "web"}));
    EXPECT_EQ(login_args(*parse({}), "/x"),
              std::vector<std::string>{}); // main picks the host first
}

} // namespace
