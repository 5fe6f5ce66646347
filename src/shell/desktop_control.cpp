/*
 * Lets a test drive the simulated desktop and the application clock by JSON requests. add_routes
 * binds four routes to handlers that check the body's shape first and act last, so a body refused
 * by those checks changes nothing. A clock request passes through move_clock, which either sets
 * the application clock from a parsed timestamp or advances it together with the desktop's, and
 * the route then wakes the reminder runtime unless the body says otherwise. Times are held to
 * whole years that fit a 64-bit nanosecond count, and both ways of moving the clock check against
 * that span.
 */
#include "shell/desktop_control.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/logbuf.hpp"
#include "reminders/reminder_state.hpp"

namespace morvik_lib::desktop_control {
namespace {

using framework::CommandResult;
using framework::Json;

// Far enough for any test, small enough that neither clock can overflow.
constexpr std::uint64_t k_max_advance_seconds = 1'000'000'000;
constexpr std::size_t k_max_fraction_digits = 9;

// Reads exactly `count` digits, so "7" or "+7" is no two-digit field. Text that ends too early
// gives nothing instead of being read past its end, which lets the parser ask for every column
// before it knows the length.
std::optional<int> number_at(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool char_at(std::string_view text, std::size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

// An integer from 0 to the bound, whether JSON read it as signed or unsigned.
std::optional<std::int64_t> whole_seconds(const Json& value) {
    // The unsigned form is compared as unsigned, since a value above the signed 64-bit maximum
    // would turn negative if it were read as signed first. A fraction such as 1.5 matches neither
    // branch and gives nothing.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= k_max_advance_seconds) return static_cast<std::int64_t>(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= k_max_advance_seconds) return n;
    }
    return std::nullopt;
}

// The clock counts nanoseconds in 64 bits, about ±292 years around 1970; whole years inside
// that span keep every later step (time running on, an advance) clear of the edges.
constexpr int k_earliest_year = 1678;
constexpr int k_latest_year = 2261;

std::chrono::sys_seconds earliest_time() {
    using namespace std::chrono;
    return sys_days{year{k_earliest_year} / January / 1};
}

std::chrono::sys_seconds latest_time() {
    using namespace std::chrono;
    return sys_days{year{k_latest_year} / December / 31} + hours{23} + minutes{59} + seconds{59};
}

std::string range_text() {
    return fmt::format("{}-01-01 to {}-12-31, UTC", k_earliest_year, k_latest_year);
}

// Reports both clocks after a move, so a test sees that "set" changed "now" while "desktop_ms" was
// left alone.
Json clock_reply(const framework::Clock& clock, const platform::sim::Desktop& desk) {
    return Json{{"now", logbuf::rfc3339_local(clock.now())}, {"desktop_ms", desk.now_ms()}};
}

} // namespace

// Reads the date and time from fixed columns 0 to 18, then lets `pos` walk over the optional
// fraction and the required offset. The result is in UTC: 17:29:50+07:00 becomes 10:29:50.
std::expected<std::chrono::system_clock::time_point, std::string>
parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    const auto fail = [&] {
        return std::unexpected(
            fmt::format("not a time like 2026-01-05T17:29:50+07:00: \"{}\"", text));
    };
    const auto y = number_at(text, 0, 4), mo = number_at(text, 5, 2), d = number_at(text, 8, 2);
    const auto h = number_at(text, 11, 2), mi = number_at(text, 14, 2), s = number_at(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s || !char_at(text, 4, '-') || !char_at(text, 7, '-') ||
        !char_at(text, 10, 'T') || !char_at(text, 13, ':') || !char_at(text, 16, ':'))
        return fail();
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    // ok() knows month lengths and leap years, so February 30 is refused here. A leap second
    // written as :60 is refused too.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return fail();

    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (char_at(text, pos, '.')) {
        const std::size_t start = ++pos;
        // Each digit is worth a tenth of the one before: ".25" adds 2 * 100'000'000 and 5 *
        // 10'000'000, giving 250'000'000 ns.
        std::int64_t scale = 1'000'000'000;
        std::int64_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // After nine digits the scale is down to 1 ns; a tenth would count as zero and be lost
            // silently, so it is refused instead.
            if (pos - start == k_max_fraction_digits) return fail();
            scale /= 10;
            value += (text[pos] - '0') * scale;
            ++pos;
        }
        // A point with no digit after it is an error, not a zero fraction.
        if (pos == start) return fail();
        fraction = nanoseconds{value};
    }
    minutes offset{0};
    if (char_at(text, pos, 'Z')) {
        ++pos;
    } else if (char_at(text, pos, '+') || char_at(text, pos, '-')) {
        // The sign comes from the character and covers hours and minutes together, so "-00:30"
        // gives -30 minutes although its hour field is 0.
        const int sign = text[pos] == '-' ? -1 : 1;
        const auto oh = number_at(text, pos + 1, 2), om = number_at(text, pos + 4, 2);
        if (!oh || !om || !char_at(text, pos + 3, ':') || *oh > 23 || *om > 59) return fail();
        offset = minutes{sign * (*oh * 60 + *om)};
        pos += 6;
    } else {
        return fail();
    }
    // Anything left after the offset, even a space, makes the whole text invalid.
    if (pos != text.size()) return fail();
    // In whole seconds every year 0000-9999 fits; the clock's own ticks span only about ±292
    // years around 1970, and a time past them would wrap.
    const sys_seconds at = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} - offset;
    // The check is made on the UTC instant, not on the written year: 1678-01-01T00:00:00+07:00
    // falls in 1677 and is refused. The fraction is not counted, but it adds less than a second
    // and the clock's own limit lies months past the end of 2261.
    if (at < earliest_time() || at > latest_time())
        return std::unexpected(
            fmt::format("time outside the clock's range ({}): \"{}\"", range_text(), text));
    return time_point_cast<system_clock::duration>(at) +
           duration_cast<system_clock::duration>(fraction);
}

// The desktop takes a scene as text, so the parsed body is written out again. Its own error text
// becomes the reply when it refuses the scene; success answers with an empty object.
CommandResult load_scene(platform::sim::Desktop& desk, const Json& body) {
    if (auto loaded = desk.load_scene(framework::dump_json(body)); !loaded)
        return std::unexpected(loaded.error());
    return Json::object();
}

CommandResult mark(platform::sim::Desktop& desk, const Json& body) {
    constexpr auto k_shape = R"(body must be {"mark": text} or {"roundTripMicros": n})";
    // One key exactly: a body holding both "mark" and "roundTripMicros" is refused rather than
    // half applied.
    if (!body.is_object() || body.size() != 1) return std::unexpected(std::string(k_shape));
    if (const auto cost = body.find("roundTripMicros"); cost != body.end()) {
        // A negative number, a fraction or a string becomes the largest 64-bit value, which fails
        // the bound below, so one error message serves wrong types and wrong sizes alike.
        const auto micros =
            cost->is_number_unsigned() ? cost->get<std::uint64_t>() : ~std::uint64_t{0};
        if (micros > static_cast<std::uint64_t>(platform::sim::k_max_round_trip_micros))
            return std::unexpected(
                fmt::format(R"("roundTripMicros" must be an integer from 0 to {})",
                            platform::sim::k_max_round_trip_micros));
        desk.set_round_trip_micros(static_cast<std::int64_t>(micros));
        return Json{{"roundTrips", desk.round_trips()}};
    }
    const auto it = body.find("mark");
    if (it == body.end() || !it->is_string()) return std::unexpected(std::string(k_shape));
    desk.mark(it->get<std::string>());
    return Json::object();
}

namespace {

// Whether a clock move of `body` wakes the notification scheduler: unless "wake" is false.
std::expected<bool, std::string> wakes_scheduler(const Json& body) {
    // A body that is not an object counts as having no "wake" and yields true; move_clock refuses
    // such a body itself right afterwards.
    const auto it = body.is_object() ? body.find("wake") : body.end();
    if (it == body.end()) return true;
    if (!it->is_boolean()) return std::unexpected(std::string(R"("wake" must be true or false)"));
    return it->get<bool>();
}

} // namespace

CommandResult move_clock(framework::Clock& clock, platform::sim::Desktop& desk, const Json& body) {
    const auto wake = wakes_scheduler(body);
    if (!wake) return std::unexpected(wake.error());
    // "wake" raises the expected size to 2, which leaves room for just one of the two moves. "set"
    // with "advance_seconds" has 2 keys where 1 is expected, and "wake" alone has 1 where 2 are
    // expected; both are refused.
    const std::size_t keys = body.is_object() && body.contains("wake") ? 2 : 1;
    if (!body.is_object() || body.size() != keys ||
        (!body.contains("set") && !body.contains("advance_seconds")))
        return std::unexpected(
            std::string(R"(body must be {"set": time} or {"advance_seconds": n})"));
    if (const auto it = body.find("set"); it != body.end()) {
        if (!it->is_string()) return std::unexpected(std::string(R"("set" must be a string)"));
        auto at = parse_rfc3339(it->get<std::string>());
        if (!at) return std::unexpected(at.error());
        // No range check is needed here, as parse_rfc3339 has already refused times outside the
        // span.
        clock.set(*at);
        return clock_reply(clock, desk);
    }
    const auto seconds = whole_seconds(body.at("advance_seconds"));
    if (!seconds)
        return std::unexpected(fmt::format(R"("advance_seconds" must be an integer from 0 to {})",
                                           k_max_advance_seconds));
    const std::chrono::seconds by{*seconds};
    // The step is taken off the limit instead of being added to now: close to the end of 2261,
    // adding up to a billion seconds (some 31 years) would overflow the nanosecond count before it
    // could be compared.
    if (clock.now() > latest_time() - by)
        return std::unexpected(fmt::format("advancing by {} s would pass the clock's range ({})",
                                           *seconds, range_text()));
    // Both clocks move after the last check, so a refused advance cannot leave one ahead of the
    // other.
    clock.advance(by);
    desk.advance_clock(by);
    return clock_reply(clock, desk);
}

void add_routes(framework::Builder& builder, HandleSource app) {
    builder
        .control_route("POST", "/control/scene",
                       [](const Json& body) { return load_scene(*platform::desktop(), body); })
        .control_route("GET", "/control/desktop",
                       [](const Json&) -> CommandResult { return platform::desktop()->report(); })
        .control_route("POST", "/control/desktop",
                       [](const Json& body) { return mark(*platform::desktop(), body); })
        .control_route(
            "POST", "/control/clock", [app = std::move(app)](const Json& body) -> CommandResult {
                // An empty HandleSource is treated as no application, because calling an empty
                // std::function throws.
                auto handle = app ? app() : std::nullopt;
                if (!handle)
                    return std::unexpected(std::string("the application is not running yet"));
                auto moved = move_clock(handle->clock(), *platform::desktop(), body);
                // The notification scheduler sleeps by the steady clock; a moved clock re-evaluates
                // it at once, unless the test wants to see it find the move on its own.
                auto runtime = handle->state<reminder_state::ReminderRuntime>();
                // A refused move wakes nothing, and the runtime may be absent. move_clock has
                // already validated "wake" by now, so the fallback value does not decide anything
                // for a move that succeeded.
                if (moved && runtime && wakes_scheduler(body).value_or(true)) runtime->wake();
                return moved;
            });
}

} // namespace morvik_lib::desktop_control
