/*
 * Builds command table entries from a name and a body, and turns results that carry no value into
 * JSON null or the error they hold.
 */
#include "base/command.hpp"

namespace morvik_lib::dispatch {

Command sync(std::string name, SyncBody body) { return Command{std::move(name), std::move(body)}; }

Command async(std::string name, AsyncBody body) {
    return Command{std::move(name), std::move(body)};
}

framework::CommandResult null_or(const std::expected<void, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return framework::Json(nullptr);
}

framework::CommandResult null_or(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    return framework::Json(nullptr);
}

} // namespace morvik_lib::dispatch
