// fake-llm: runs the scripted server until SIGINT or SIGTERM.
//   fake-llm [--port N] [--script FILE] [--models a,b] [--reply TEXT] [--style NAME]
//            [--hang-bound-ms N]
// Prints "listening http://127.0.0.1:PORT" once it accepts connections.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_llm/script.hpp"
#include "fake_llm/server.hpp"

namespace {

// Returns 2, so main can end with `return usage(...)` for a bad flag, an unreadable script and a
// failed server start alike.
int usage(const std::string& why) {
    std::cerr << "fake-llm: " << why << "\n"
              << "usage: fake-llm [--port N] [--script FILE] [--models a,b] [--reply TEXT] "
                 "[--style NAME] [--hang-bound-ms N]\n";
    return 2;
}

// Empty parts are dropped: "a,,b," gives "a" and "b", and an empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// The reply text streamed in pieces of about one word each.
std::vector<std::string> word_pieces(const std::string& text) {
    // The space stays at the end of its piece, so the pieces joined give the text back: "Hi you
    // all" becomes "Hi ", "you " and "all".
    std::vector<std::string> pieces;
    std::string current;
    for (char ch : text) {
        current.push_back(ch);
        if (ch == ' ') {
            pieces.push_back(current);
            current.clear();
        }
    }
    if (!current.empty()) pieces.push_back(current);
    return pieces;
}

} // namespace

int main(int argc, char** argv) {
    fake_llm::Options options;
    options.control = true;
    std::vector<fake_llm::Route> routes;
    std::string style_name = "plain";
    std::optional<std::string> reply_text;
    std::optional<std::string> models;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // A flag takes exactly one value, so one in last place is refused before its name is
        // looked at.
        if (i + 1 >= args.size()) return usage("missing value after " + flag);
        // Steps onto the value; the loop's own increment then reaches the next flag. With "--port
        // 8080", i goes 0, 1, 2.
        const std::string& value = args[++i];
        try {
            if (flag == "--port") {
                options.port = static_cast<std::uint16_t>(std::stoul(value));
            } else if (flag == "--hang-bound-ms") {
                options.hang_bound = fake_llm::Millis{std::stol(value)};
            } else if (flag == "--script") {
                std::ifstream file(value, std::ios::binary);
                if (!file) return usage("cannot read " + value);
                std::stringstream text;
                text << file.rdbuf();
                auto read = fake_llm::parse_script(text.str());
                if (!read) return usage(value + ": " + read.error());
                routes = std::move(*read);
            } else if (flag == "--models") {
                models = value;
            } else if (flag == "--reply") {
                reply_text = value;
            } else if (flag == "--style") {
                style_name = value;
            } else {
                return usage("unknown flag " + flag);
            }
        } catch (const std::exception&) {
            // std::stoul and std::stol throw on text that is no number and on numbers out of their
            // range.
            return usage("bad value for " + flag + ": " + value);
        }
    }
    // Looked up after the loop, so --style works on either side of --reply.
    const auto style = fake_llm::stream_style(style_name);
    if (!style) return usage("unknown style " + style_name);

    // Signals are taken by sigwait below, never by the server's thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before Server::start: a new thread inherits the signal mask of its creator.
    // Blocked later, the server's thread could take SIGINT with its default action, which ends the
    // process without stop().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = fake_llm::Server::start(options);
    if (!server) return usage(server.error());
    for (fake_llm::Route& route : routes) {
        (*server)->set_route(route.method, route.path, std::move(route.replies));
    }
    // Set after the script's routes. As set_route replaces what a route had, --models and --reply
    // win over a script that names the same method and path.
    if (models)
        (*server)->set_route("GET", "/v1/models", {fake_llm::models_reply(split(*models, ','))});
    if (reply_text) {
        (*server)->set_route("POST", "/v1/chat/completions",
                             {fake_llm::chat_reply(word_pieces(*reply_text), *style)});
    }
    // Printed after the routes are set, so a caller that waits for this line gets the scripted
    // replies. std::endl flushes it, which matters when the output is a pipe.
    std::cout << "listening " << (*server)->base_url() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    (*server)->stop();
    return 0;
}
