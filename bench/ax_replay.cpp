/*
 * Logs the platform calls a piece of code makes, then makes them again without that code, so the
 * two times can be compared. The wrappers at the bottom forward to the real functions and, while a
 * RecordScope has set the shared `g_calls`, fill in a record for each call. Replay moves the
 * recorded elements to a given epoch once, and its `run` and `verify` then go straight to the
 * `real_` functions in recorded order, so a replay is never itself recorded. The log must outlive
 * the scope and the Replay and must not grow under the latter, which keeps pointers into it.
 */
#include "ax_replay.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace pax = platform::ax;
namespace pev = platform::events;
namespace pproc = platform::process;
using pax::Element;
using pax::Error;
using pax::Value;

// The platform's own definitions (`__real_`) and the ones every other object now calls
// (`__wrap_`); the symbol names come from CMakeLists.txt, which passes the same names to --wrap.
// The real ones are weak so that a changed platform signature fails these benchmarks at run
// time (see `wrapping_intact`) instead of the build.
#define BENCH_REAL(sym) __asm__("__real_" sym) __attribute__((weak))
// The linker redirects only undefined references, so a call made inside the object that defines
// the symbol does not reach the wrapper.
#define BENCH_WRAP(sym) __asm__("__wrap_" sym)

namespace bench_ax::wrapped {

using AppResult = std::expected<Element, Error>;
using CopyResult = std::expected<Value, Error>;
using ManyResult = std::expected<std::vector<std::expected<Value, Error>>, Error>;
using Names = std::span<const std::string_view>;
using NamesResult = std::expected<std::vector<std::string>, Error>;
using SettableResult = std::expected<bool, Error>;
using RunResult = std::expected<pproc::Output, pproc::RunError>;
using Argv = std::vector<std::string>;

// Each entry point once: result, our name, parameter types, symbol.
#define BENCH_PLATFORM_CALLS(X)                                                                    \
    X(bool, trusted, (), BENCH_SYM_TRUSTED)                                                        \
    X(AppResult, application, (std::int32_t), BENCH_SYM_APPLICATION)                               \
    X(CopyResult, copy, (const Element&, std::string_view), BENCH_SYM_COPY)                        \
    X(NamesResult, names, (const Element&), BENCH_SYM_NAMES)                                       \
    X(Error, set, (const Element&, std::string_view, const Value&), BENCH_SYM_SET)                 \
    X(SettableResult, settable, (const Element&, std::string_view), BENCH_SYM_SETTABLE)            \
    X(Error, action, (const Element&, std::string_view), BENCH_SYM_ACTION)                         \
    X(void, sleep, (std::chrono::milliseconds), BENCH_SYM_SLEEP)                                   \
    X(RunResult, run, (const Argv&, const pproc::Options&), BENCH_SYM_RUN)                         \
    X(void, post, (const pev::Event&), BENCH_SYM_POST)                                             \
    X(void, warp, (pax::Point), BENCH_SYM_WARP)                                                    \
    X(ManyResult, copy_many, (const Element&, Names), BENCH_SYM_COPY_MANY)

// The wrapper definitions below must repeat the row's parameter types exactly: a different list
// would declare a new overload under its ordinary symbol, and the `__wrap_` one would stay
// undefined.
#define BENCH_DECLARE(result, name, params, sym)                                                   \
    result real_##name params BENCH_REAL(sym);                                                     \
    result wrap_##name params BENCH_WRAP(sym);
BENCH_PLATFORM_CALLS(BENCH_DECLARE)
#undef BENCH_DECLARE

} // namespace bench_ax::wrapped

namespace bench_ax {
namespace {

// The benchmark thread is the only caller while a scope is open.
std::vector<Call>* g_calls = nullptr;

// An element without an id gives nullopt, which `readdress` turns back into a default Element.
std::optional<Element::Id> id_of(const Element& e) {
    if (const auto* id = e.id()) return *id;
    return std::nullopt;
}

// While recording, the new record for the wrapper to complete.
Call* note(Kind kind, const Element* element = nullptr) {
    // Null means nothing is being recorded, and each wrapper tests for it. Otherwise the pointer
    // leads into the vector and holds only until the next record is appended, since growth may
    // move the records. Most wrappers keep it across the real call, so that call must not come
    // back through another wrapper.
    if (!g_calls) return nullptr;
    Call& c = g_calls->emplace_back();
    c.kind = kind;
    if (element) c.element = id_of(*element);
    return &c;
}

// Only the epoch changes; the rest of the id still names the same node, provided the new scene is
// laid out like the recorded one.
Element readdress(const std::optional<Element::Id>& id, std::uint64_t epoch) {
    if (!id) return Element{};
    Element::Id moved = *id;
    moved.epoch = epoch;
    return Element::make(moved);
}

// Elements can sit at any depth of nested arrays, so arrays are rebuilt item by item; other values
// hold no epoch and are returned as they are.
Value readdress(const Value& v, std::uint64_t epoch) {
    if (const auto* e = v.get_if<Element>()) return readdress(id_of(*e), epoch);
    if (const auto* items = v.get_if<Value::Array>()) {
        Value::Array out;
        for (const auto& item : *items)
            out.push_back(readdress(item, epoch));
        return out;
    }
    return v;
}

// Equal values, elements compared by process and node (the epochs differ by design).
bool same(const Value& a, const Value& b) {
    // Equal kinds are what make it valid to dereference `b.get_if` below without a check.
    if (a.kind() != b.kind()) return false;
    if (const auto* ea = a.get_if<Element>()) {
        const auto ia = id_of(*ea);
        const auto ib = id_of(*b.get_if<Element>());
        // Two elements without ids count as equal; one with and one without do not.
        if (!ia || !ib) return ia.has_value() == ib.has_value();
        return ia->pid == ib->pid && ia->node == ib->node;
    }
    if (const auto* xa = a.get_if<Value::Array>()) {
        const auto& xb = *b.get_if<Value::Array>();
        if (xa->size() != xb.size()) return false;
        for (std::size_t i = 0; i < xa->size(); ++i) {
            if (!same((*xa)[i], xb[i])) return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

// The names follow the order of Kind, whose value is the index: Kind::sleep is 7 and names[7] is
// "sleep". A new kind needs its name at the same position and a larger `k_kinds`; with too few
// names the array would end in null pointers.
const char* kind_name(Kind kind) {
    static constexpr std::array<const char*, k_kinds> names = {
        "trusted", "application", "copy", "names", "set",  "settable",
        "action",  "sleep",       "run",  "post",  "warp", "copy_many"};
    return names[static_cast<std::size_t>(kind)];
}

// Records are added after whatever the vector already holds. The destructor clears the pointer
// instead of restoring an earlier one, so scopes must not be nested: closing the inner one would
// end the outer one's recording too.
RecordScope::RecordScope(std::vector<Call>& calls) { g_calls = &calls; }
RecordScope::~RecordScope() { g_calls = nullptr; }

bool wrapping_intact() {
    using namespace wrapped;
// An undefined weak function has a null address, so each row can be tested without calling
// anything. The array is expanded from the same list as the declarations, which means a new row is
// checked without further work here.
#define BENCH_REAL_ADDRESS(result, name, params, sym) reinterpret_cast<const void*>(&real_##name),
    const void* reals[] = {BENCH_PLATFORM_CALLS(BENCH_REAL_ADDRESS)};
#undef BENCH_REAL_ADDRESS
    for (const void* real : reals) {
        if (!real) return false;
    }
    return true;
}

bool usable(benchmark::State& state) {
    if (wrapping_intact()) return true;
    // This marks the benchmark as failed but does not leave it, so the caller has to return when
    // it gets false.
    state.SkipWithError(
        "a wrapped platform entry point was renamed; update the list in bench/CMakeLists.txt");
    return false;
}

void Split::add(benchmark::State& state, std::chrono::nanoseconds ours,
                std::chrono::nanoseconds stand_in) {
    // Only our time becomes the iteration's, in seconds, which requires the benchmark to be
    // registered with UseManualTime. The replay's time goes into the counters alone.
    state.SetIterationTime(std::chrono::duration<double>(ours).count());
    m_ours += ours;
    m_stand_in += stand_in;
    ++m_pairs;
}

void Split::report(benchmark::State& state, const std::vector<Call>& calls) const {
    // Both values are divisors below.
    if (m_pairs == 0 || m_ours.count() == 0) return;
    // Mean nanoseconds of one whole replay. With 10 pairs, 30 ms of replays and 40 ms of ours,
    // this is 3,000,000, so stand_in_ms is 3, per_call_ns is 500 for 6,000 calls, and
    // our_share_pct is 25.
    const double stand_in = static_cast<double>(m_stand_in.count()) / static_cast<double>(m_pairs);
    state.counters["calls"] = static_cast<double>(calls.size());
    const auto sleeps = std::count_if(calls.begin(), calls.end(),
                                      [](const Call& c) { return c.kind == Kind::sleep; });
    if (sleeps > 0) state.counters["sleeps"] = static_cast<double>(sleeps);
    state.counters["stand_in_ms"] = stand_in * 1e-6;
    state.counters["per_call_ns"] =
        calls.empty() ? 0.0 : stand_in / static_cast<double>(calls.size());
    // Goes below zero when the replays took longer than our passes: 44 ms against 40 ms gives -10.
    state.counters["our_share_pct"] = 100.0 * (1.0 - static_cast<double>(m_stand_in.count()) /
                                                         static_cast<double>(m_ours.count()));
}

std::uint64_t current_epoch() {
    // Asks the real function directly, so an open recording does not gain an extra call. Without
    // an element or an id the result is 0.
    auto app = wrapped::real_application(pproc::own_pid());
    if (!app || !app->id()) return 0;
    return app->id()->epoch;
}

Replay::Replay(const std::vector<Call>& calls, std::uint64_t epoch) {
    m_calls.reserve(calls.size());
    for (const auto& c : calls) {
        // All conversion happens here so that `run` spends its time on the calls. Only a set sends
        // its value to the platform; a copy's value is the expected answer, and `same` ignores its
        // epochs. The name views point into the record's own strings.
        m_calls.push_back(Prepared{&c, readdress(c.element, epoch),
                                   c.kind == Kind::set ? readdress(c.value, epoch) : Value{},
                                   std::vector<std::string_view>(c.names.begin(), c.names.end())});
    }
}

void Replay::run() const {
    using namespace wrapped;
    for (const auto& p : m_calls) {
        const Call& c = *p.call;
        switch (c.kind) {
        case Kind::trusted: (void)real_trusted(); break;
        case Kind::application: (void)real_application(static_cast<std::int32_t>(c.number)); break;
        case Kind::copy: (void)real_copy(p.element, c.name); break;
        case Kind::names: (void)real_names(p.element); break;
        case Kind::set: (void)real_set(p.element, c.name, p.value); break;
        case Kind::settable: (void)real_settable(p.element, c.name); break;
        case Kind::action: (void)real_action(p.element, c.name); break;
        case Kind::sleep: real_sleep(std::chrono::milliseconds(c.number)); break;
        case Kind::run: (void)real_run(c.argv, c.options); break;
        case Kind::post: real_post(c.event); break;
        case Kind::warp: real_warp(c.at); break;
        case Kind::copy_many: (void)real_copy_many(p.element, p.names); break;
        }
    }
}

// The calls are really made, so recorded sets, actions and posted events act on the desktop again,
// and a later `run` starts from the state they leave.
std::optional<std::string> Replay::verify() const {
    using namespace wrapped;
    for (std::size_t i = 0; i < m_calls.size(); ++i) {
        const auto& p = m_calls[i];
        const Call& c = *p.call;
        // Starting from the recorded outcome means that calls without a result (sleep, post, warp)
        // can never count as different.
        bool ok = c.ok;
        bool equal = true;
        switch (c.kind) {
        case Kind::trusted: ok = real_trusted(); break;
        case Kind::application:
            ok = real_application(static_cast<std::int32_t>(c.number)).has_value();
            break;
        case Kind::copy: {
            auto v = real_copy(p.element, c.name);
            ok = v.has_value();
            // Values are compared only after a successful read. If both reads failed they match,
            // whichever errors they gave.
            equal = !ok || same(*v, c.value);
            break;
        }
        case Kind::names: ok = real_names(p.element).has_value(); break;
        case Kind::set: ok = real_set(p.element, c.name, p.value) == Error::success; break;
        case Kind::settable: {
            auto s = real_settable(p.element, c.name);
            // An error and a plain "not settable" both count as false, just as `wrap_settable`
            // records them.
            ok = s && *s;
            break;
        }
        case Kind::action: ok = real_action(p.element, c.name) == Error::success; break;
        case Kind::sleep: real_sleep(std::chrono::milliseconds(c.number)); break;
        case Kind::run: {
            auto r = real_run(c.argv, c.options);
            ok = r && r->exit_code == 0;
            break;
        }
        case Kind::post: real_post(c.event); break;
        case Kind::warp: real_warp(c.at); break;
        case Kind::copy_many: {
            auto v = real_copy_many(p.element, p.names);
            ok = v.has_value();
            // The sizes are compared first, which keeps the index into the recorded answers in
            // range.
            equal = !ok || v->size() == c.answers.size();
            for (std::size_t k = 0; ok && equal && k < v->size(); ++k) {
                const auto& was = c.answers[k];
                const auto& now = (*v)[k];
                // Each answer must be present or absent as before, and equal if present; the error
                // codes of absent ones are not compared.
                equal = was.has_value() == now.has_value() && (!was || same(*was, *now));
            }
            break;
        }
        }
        // Stops at the first difference, so the later calls are not made. The index counts from
        // zero, as in "call 3 (copy AXValue) answered differently on replay".
        if (ok != c.ok || !equal) {
            return fmt::format("call {} ({} {}) answered differently on replay", i,
                               kind_name(c.kind), c.name);
        }
    }
    return std::nullopt;
}

} // namespace bench_ax

// ---- the wrappers ----
namespace bench_ax::wrapped {

bool wrap_trusted() {
    Call* c = note(Kind::trusted);
    const bool out = real_trusted();
    if (c) c->ok = out;
    return out;
}

AppResult wrap_application(std::int32_t pid) {
    Call* c = note(Kind::application);
    auto out = real_application(pid);
    if (c) {
        c->number = pid;
        c->ok = out.has_value();
    }
    return out;
}

CopyResult wrap_copy(const Element& e, std::string_view name) {
    Call* c = note(Kind::copy, &e);
    auto out = real_copy(e, name);
    if (c) {
        c->name = name;
        c->ok = out.has_value();
        // A failed read leaves the default value in the record, which `verify` does not look at
        // when the replayed read fails too.
        if (out) c->value = *out;
    }
    return out;
}

ManyResult wrap_copy_many(const Element& e, Names names) {
    Call* c = note(Kind::copy_many, &e);
    auto out = real_copy_many(e, names);
    if (c) {
        // The caller's names are only views, so they are copied into strings that the record owns
        // and a later Replay can point to.
        c->names.assign(names.begin(), names.end());
        c->ok = out.has_value();
        if (out) c->answers = *out;
    }
    return out;
}

NamesResult wrap_names(const Element& e) {
    Call* c = note(Kind::names, &e);
    auto out = real_names(e);
    if (c) c->ok = out.has_value();
    return out;
}

Error wrap_set(const Element& e, std::string_view name, const Value& v) {
    Call* c = note(Kind::set, &e);
    const Error out = real_set(e, name, v);
    if (c) {
        c->name = name;
        c->value = v;
        c->ok = out == Error::success;
    }
    return out;
}

SettableResult wrap_settable(const Element& e, std::string_view name) {
    Call* c = note(Kind::settable, &e);
    auto out = real_settable(e, name);
    if (c) {
        c->name = name;
        c->ok = out && *out;
    }
    return out;
}

Error wrap_action(const Element& e, std::string_view name) {
    Call* c = note(Kind::action, &e);
    const Error out = real_action(e, name);
    if (c) {
        c->name = name;
        c->ok = out == Error::success;
    }
    return out;
}

void wrap_sleep(std::chrono::milliseconds d) {
    // With no outcome to wait for, the record is completed before the real call and the pointer is
    // not held across it.
    if (Call* c = note(Kind::sleep)) {
        c->number = d.count();
        c->ok = true;
    }
    real_sleep(d);
}

RunResult wrap_run(const std::vector<std::string>& argv, const pproc::Options& o) {
    Call* c = note(Kind::run);
    auto out = real_run(argv, o);
    if (c) {
        c->argv = argv;
        c->options = o;
        // A process that ran but exited with a code other than 0 is recorded as not ok, the same
        // as one that could not be run.
        c->ok = out && out->exit_code == 0;
    }
    return out;
}

void wrap_post(const pev::Event& e) {
    if (Call* c = note(Kind::post)) {
        c->event = e;
        c->ok = true;
    }
    real_post(e);
}

void wrap_warp(pax::Point at) {
    if (Call* c = note(Kind::warp)) {
        c->at = at;
        c->ok = true;
    }
    real_warp(at);
}

} // namespace bench_ax::wrapped
