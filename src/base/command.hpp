#pragma once
// One entry of the command table: a name and its body, run inside the dispatcher or started on
// the runtime. Every subsystem's `*_cmds::commands()` lists its entries with these.
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"

namespace morvik_lib::dispatch {

// Runs to its end inside the dispatcher and answers with its result.
using SyncBody =
    std::function<framework::CommandResult(const framework::AppHandle&, const framework::Invoke&)>;
// Starts its work (on the runtime) and answers through the responder exactly once, later.
using AsyncBody = std::function<void(const framework::AppHandle&, const framework::Invoke&,
                                     framework::Responder)>;

struct Command {
    std::string name;
    std::variant<SyncBody, AsyncBody> body;
};

Command sync(std::string name, SyncBody body);
Command async(std::string name, AsyncBody body);

// A body without a result answers null; an error answers its text.
framework::CommandResult null_or(const std::expected<void, std::string>& r);
// The same, the error keeping its kind.
framework::CommandResult null_or(const Result<void>& r);

} // namespace morvik_lib::dispatch
