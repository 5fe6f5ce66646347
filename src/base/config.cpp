/*
 * Keeps the app's settings in config.json, reading them strictly and writing them back through a
 * temporary file. load, and the setters built on modify, take config_lock() and read through
 * read_record, which leaves the file's stamp and any reason for refusing it in the app's shared
 * RefusedFile. That stamp goes along with the next write, so a file changed in between can be
 * noticed. After the lock is released, load passes the settings to the Follower, which applies
 * changed hotkeys and reminders. save_record and read_config_file take no lock themselves and rely
 * on the caller holding it.
 */
#include "base/config.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/instance_lock.hpp"
#include "base/logbuf.hpp"
#include "base/text_utf8.hpp"

namespace morvik_lib::config {
namespace {

using framework::Json;

const std::string k_log_target = "morvik_lib::config";

// Only makes temporary names unique within the process.
std::atomic<std::uint64_t> g_tmp_seq{0};

// These strings are what the file holds. Renaming one makes from_json refuse every file that still
// has the old name.
constexpr std::array<std::pair<Backend, const char*>, 3> k_backends{
    {{Backend::ollama, "ollama"},
     {Backend::lm_studio, "lmStudio"},
     {Backend::nine_router, "nineRouter"}}};
constexpr std::array<std::pair<Theme, const char*>, 3> k_themes{
    {{Theme::system, "system"}, {Theme::light, "light"}, {Theme::dark, "dark"}}};

// A value without a row gets the first row's name, so the order of a table matters: for the themes
// the fallback is "system".
template <typename E, std::size_t N>
const char* name_of(const std::array<std::pair<E, const char*>, N>& table, E value) {
    for (const auto& [v, name] : table) {
        if (v == value) return name;
    }
    return table[0].second;
}

// Names match exactly, case included, so "Dark" is no theme. A value that is not a string gets the
// same error as an unknown name, such as: theme: expected one of "system", "light", "dark".
template <typename E, std::size_t N>
std::expected<E, std::string> enum_from(const std::array<std::pair<E, const char*>, N>& table,
                                        const Json& j, const char* key) {
    if (j.is_string()) {
        for (const auto& [v, name] : table) {
            if (j.get_ref<const std::string&>() == name) return v;
        }
    }
    std::string names;
    for (const auto& [v, name] : table)
        names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
    return std::unexpected(fmt::format("{}: expected one of {}", key, names));
}

std::string type_error(const char* key, const char* what) {
    return fmt::format("{}: expected {}", key, what);
}

std::expected<std::string, std::string> string_of(const Json& j, const char* key) {
    if (!j.is_string()) return std::unexpected(type_error(key, "a string"));
    return j.get<std::string>();
}

std::expected<bool, std::string> bool_of(const Json& j, const char* key) {
    if (!j.is_boolean()) return std::unexpected(type_error(key, "true or false"));
    return j.get<bool>();
}

// The outer result says whether the type was right, the inner one whether there is a value: null
// succeeds with an empty optional, while a number is an error.
std::expected<std::optional<std::string>, std::string> nullable_string_of(const Json& j,
                                                                          const char* key) {
    if (j.is_null()) return std::optional<std::string>{};
    if (!j.is_string()) return std::unexpected(type_error(key, "a string or null"));
    return std::optional<std::string>{j.get<std::string>()};
}

// An integer token (never a fraction or exponent) from 0 to 2^32 - 1.
std::expected<std::uint32_t, std::string> u32_of(const Json& j, const char* key) {
    // Unsigned is tested first because is_number_integer() is true for unsigned values as well. A
    // signed value passes only when it is 0; -1 and 4294967296 both end at the error below.
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    } else if (j.is_number_integer() && j.get<std::int64_t>() == 0) {
        return 0u;
    }
    return std::unexpected(type_error(key, "an integer from 0 to 4294967295"));
}

std::expected<std::optional<std::uint32_t>, std::string> nullable_uid_of(const Json& j) {
    if (j.is_null()) return std::optional<std::uint32_t>{};
    // The error from u32_of is replaced, since its text does not mention that null is allowed
    // here.
    if (auto uid = u32_of(j, "trustedServerUid")) return std::optional<std::uint32_t>{*uid};
    return std::unexpected(type_error("trustedServerUid", "a user id (0 to 4294967295) or null"));
}

// A key left out keeps its default from ReminderConfig, so {"enabled": true} changes nothing about
// the time. Only the type of the time is tested here; check() tells whether it is a real time of
// day.
std::expected<ReminderConfig, std::string> reminder_from_json(const Json& j) {
    if (!j.is_object()) return std::unexpected(type_error("reminder", "an object"));
    ReminderConfig r;
    if (auto it = j.find("enabled"); it != j.end()) {
        auto v = bool_of(*it, "reminder.enabled");
        if (!v) return std::unexpected(v.error());
        r.enabled = *v;
    }
    if (auto it = j.find("time"); it != j.end()) {
        auto v = string_of(*it, "reminder.time");
        if (!v) return std::unexpected(v.error());
        r.time = std::move(*v);
    }
    return r;
}

// Both keys are required; other keys in the object are skipped.
std::expected<Hotkey, std::string> hotkey_from(const Json& j, const std::string& key) {
    // The key goes in front so that both hotkeys can share this reader, giving
    // "reminderHotkey.code: expected a string". with_position later reads that path back, so the
    // dots matter. The temporary string lives until type_error has returned, which keeps c_str()
    // valid.
    const auto where = [&](const char* sub) { return key + sub; };
    if (!j.is_object()) return std::unexpected(type_error(key.c_str(), "an object"));
    auto mods = j.find("mods");
    auto code = j.find("code");
    if (mods == j.end() || !mods->is_array()) {
        return std::unexpected(type_error(where(".mods").c_str(), "an array of strings"));
    }
    if (code == j.end() || !code->is_string()) {
        return std::unexpected(type_error(where(".code").c_str(), "a string"));
    }
    Hotkey h;
    for (const auto& m : *mods) {
        if (!m.is_string())
            return std::unexpected(type_error(where(".mods").c_str(), "an array of strings"));
        h.mods.push_back(m.get<std::string>());
    }
    h.code = code->get<std::string>();
    return h;
}

// Reads one key into its field; a key of no field is skipped.
std::expected<void, std::string> read_key(Config& c, const std::string& key, const Json& v) {
    // The field is touched only when the conversion worked; otherwise its error is passed on and
    // from_json gives up the whole record.
    auto assign = [](auto& field, auto result) -> std::expected<void, std::string> {
        if (!result) return std::unexpected(result.error());
        field = std::move(*result);
        return {};
    };
    if (key == "backend") return assign(c.backend, enum_from(k_backends, v, "backend"));
    if (key == "endpoint") return assign(c.endpoint, string_of(v, "endpoint"));
    if (key == "model") return assign(c.model, string_of(v, "model"));
    if (key == "hotkey") return assign(c.hotkey, hotkey_from(v, "hotkey"));
    if (key == "launchAtLogin") return assign(c.launch_at_login, bool_of(v, "launchAtLogin"));
    if (key == "language") return assign(c.language, string_of(v, "language"));
    if (key == "theme") return assign(c.theme, enum_from(k_themes, v, "theme"));
    if (key == "onboarded") return assign(c.onboarded, bool_of(v, "onboarded"));
    if (key == "version") return assign(c.version, u32_of(v, "version"));
    if (key == "lastSource") return assign(c.last_source, nullable_string_of(v, "lastSource"));
    if (key == "whatsappSelfName") {
        return assign(c.whatsapp_self_name, nullable_string_of(v, "whatsappSelfName"));
    }
    if (key == "reminder") return assign(c.reminder, reminder_from_json(v));
    if (key == "reminderHotkey") return assign(c.reminder_hotkey, hotkey_from(v, "reminderHotkey"));
    if (key == "simulatorMode") return assign(c.simulator_mode, bool_of(v, "simulatorMode"));
    if (key == "trustedServerUid") return assign(c.trusted_server_uid, nullable_uid_of(v));
    // Such a key is not an error, but it has no field to live in, so to_json leaves it out of the
    // next write.
    return {};
}

// An unsigned decimal that fits 8 bits: at most one leading "+", then one or more digits.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
        // Tested after each digit, so value is at most 255 before the next multiplication and
        // cannot overflow however long the text is. Leading zeros are fine: "007" gives 7.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// "hotkey.code: expected a string" names the value at /hotkey/code; when that value is
// missing (a hotkey without "code") the position is its object's.
std::string with_position(std::string_view text, const std::string& error) {
    // Relies on the readers above starting their errors with the dotted path and ": ". The path
    // "settings" stands for the whole document, so it yields no parts and an empty pointer.
    const auto colon = error.find(": ");
    const std::string path = colon == std::string::npos ? std::string() : error.substr(0, colon);
    std::vector<std::string> parts;
    if (path != "settings") {
        for (std::size_t start = 0; start <= path.size();) {
            const auto dot = path.find('.', start);
            parts.push_back(path.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    // Goes from the deepest pointer up to the root. For "hotkey.code" it tries /hotkey/code, then
    // /hotkey, then the empty pointer; if none has a position, the error is returned as it came.
    while (true) {
        std::string pointer;
        for (const auto& part : parts)
            pointer += "/" + part;
        if (auto at = framework::json_value_position(text, pointer))
            return error + framework::position_text(*at);
        if (parts.empty()) return error;
        parts.pop_back();
    }
}

// A header or request line could be smuggled through an endpoint holding these.
bool has_control_or_inner_blank(std::string_view endpoint) {
    const std::string_view inner = text_utf8::trim(endpoint);
    // Control characters are looked for in the whole text, but a space only in the trimmed part,
    // so a trailing space passes and a trailing line break does not. The unsigned type keeps bytes
    // from 0x80 up from comparing as negative, which would count them as control characters.
    for (unsigned char ch : endpoint) {
        if (ch < 0x20 || ch == 0x7f) return true;
    }
    return inner.find(' ') != std::string_view::npos;
}

// No name and a name that is blank after trimming both become an empty optional, which to_json
// writes as null.
std::optional<std::string> nullable_trimmed(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    auto t = text_utf8::trim(*name);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Error refusal(const Unreadable& file) {
    return Error(ErrorKind::not_loaded,
                 fmt::format("the settings file could not be read ({}: {}); nothing is saved "
                             "until it reads",
                             file.path.string(), file.reason));
}

// The app's note of the refused file; the caller holds config_lock(), which makes the first
// registration race-free. An app that is gone gets a note of its own.
std::shared_ptr<RefusedFile> refused_note(const framework::AppHandle& app) {
    if (auto note = app.state<RefusedFile>()) return note;
    app.manage(std::make_shared<RefusedFile>());
    if (auto note = app.state<RefusedFile>()) return note;
    return std::make_shared<RefusedFile>();
}

// from_json gives version 1 both to a file that says 1 and to one that says nothing; says_version
// keeps the two apart for load_locked.
struct FileRecord {
    Config config;
    bool says_version = false; // the file holds "version"
};

// bytes has three states: an error when the read failed, an empty optional when there is no file,
// and otherwise the content.
struct Read {
    Result<std::optional<std::string>> bytes;
    std::optional<atomic_file::Stamp> stamp;
};

Read read_stamped(const std::filesystem::path& path) {
    // A failed read still asks for a stamp, because read_record compares the stamps of two reads
    // to see whether the file is still changing.
    auto read = atomic_file::read_file(path, k_max_file_bytes);
    if (!read)
        return {std::unexpected(read.error()), atomic_file::stamp_of(path).value_or(std::nullopt)};
    if (!*read) return {std::nullopt, std::nullopt};
    return {std::move((*read)->bytes), (*read)->stamp};
}

// not_read separates a file whose bytes could not be had from one whose content is bad.
// save_record refuses to write over the first kind but may replace the second.
struct Fault {
    std::string logged;
    std::string reason; // without the path
    bool not_read = false;
};

// Why the bytes read cannot be used, if they cannot; the record when they can.
std::expected<FileRecord, Fault> usable(const Read& read, const std::filesystem::path& path) {
    // The path is cut from the front of the reason because refusal() and modify() print it
    // themselves and would otherwise show it twice.
    if (!read.bytes) {
        const std::string& fault = read.bytes.error().text;
        const std::string prefix = path.string() + ": ";
        return std::unexpected(
            Fault{fault, fault.starts_with(prefix) ? fault.substr(prefix.size()) : fault,
                  atomic_file::read_failed(read.bytes.error())});
    }
    // A missing file is no fault: it gives the default settings with says_version false.
    if (!*read.bytes) return FileRecord{};
    const std::string& bytes = **read.bytes;
    std::string fault;
    if (!text_utf8::is_valid_utf8(bytes)) {
        fault = "not UTF-8 text";
    } else if (auto j = framework::parse_json_strict(bytes); !j) {
        fault = j.error();
    } else if (auto c = from_json(*j)) {
        return FileRecord{*c, j->contains("version")};
    } else {
        fault = with_position(bytes, c.error());
    }
    return std::unexpected(Fault{fault, fault});
}

// Identifies a fault so that it is logged once. A read that failed has no content, so its error
// text is hashed instead.
std::size_t hash_of(const Read& read) {
    if (!read.bytes) return std::hash<std::string>{}(read.bytes.error().text);
    return std::hash<std::string_view>{}(read.bytes->value_or(std::string()));
}

// The caller holds config_lock(). Every kind of unreadable file is noted with its reason and
// logged once, until it changes.
FileRecord read_record(const std::filesystem::path& path, RefusedFile& refused,
                       const std::function<void()>& settle = {}) {
    // The old hash is kept aside before the note is cleared. A usable read therefore leaves the
    // note empty, and the same fault is logged again if it comes back later.
    const std::optional<std::size_t> seen = refused.content_hash;
    refused.content_hash.reset();
    refused.unreadable.reset();
    Read read = read_stamped(path);
    auto record = usable(read, path);
    // A file being written (put back by a backup tool, say) reads as unusable until it is
    // whole; one refused already is not waited on again.
    for (int k = 0; k < atomic_file::k_settle_reads && !record && settle && seen != hash_of(read);
         ++k) {
        // Runs with config_lock() held, so other users of the settings wait as long as this does.
        settle();
        Read again = read_stamped(path);
        // Equal stamps mean the file did not change during the wait, so waiting longer is
        // pointless. The new bytes are still judged before the loop ends.
        const bool still = again.stamp == read.stamp;
        read = std::move(again);
        record = usable(read, path);
        if (still) break;
    }
    // Set for usable and refused files alike, and from the last read, since the next write is
    // compared against exactly this state.
    refused.stamp = read.stamp;
    if (record) return *record;
    auto fault = std::move(record.error());
    // Hashed again because the loop may have replaced the bytes. Loading the same broken file
    // twice gives one log line; breaking it in a different way gives another.
    const std::size_t hash = hash_of(read);
    if (seen != hash && fault.not_read)
        logbuf::warn(k_log_target,
                     "cannot read the settings file ({}); the defaults are used, and nothing is "
                     "saved over it until it reads",
                     fault.logged);
    else if (seen != hash)
        logbuf::warn(k_log_target, "config corrupted ({}); resetting to defaults", fault.logged);
    refused.content_hash = hash;
    refused.unreadable = Unreadable{path, std::move(fault.reason), fault.not_read};
    // The caller gets defaults that look like any other record; only refused.unreadable tells that
    // a file was turned down.
    return {};
}

// DiskHooks registered as app state can replace the pause between reads; without them, or with an
// empty settle, the standard wait is used.
std::function<void()> settle_of(const framework::AppHandle& app) {
    auto hooks = app.state<atomic_file::DiskHooks>();
    if (hooks && hooks->settle) return hooks->settle;
    return atomic_file::settle_a_moment;
}

std::function<void()> before_commit_of(const framework::AppHandle& app) {
    auto hooks = app.state<atomic_file::DiskHooks>();
    return hooks ? hooks->before_commit : nullptr;
}

// Locked read-modify-write of the stored record, checked before it is written. A write the
// user did not ask for never replaces an unreadable file with the defaults. A file that changes
// between the read and the write is read again and the change made on what it holds.
template <typename Change>
std::expected<void, std::string> modify(const framework::AppHandle& app, Change change) {
    auto path = config_path(app);
    if (!path) return std::unexpected(path.error());
    const auto settle = settle_of(app);
    const auto before_commit = before_commit_of(app);
    std::lock_guard lock(config_lock());
    auto note = refused_note(app);
    for (int attempt = 1;; ++attempt) {
        Config c = read_record(*path, *note, settle).config;
        if (note->unreadable && note->unreadable->not_read)
            return std::unexpected(refusal(*note->unreadable));
        if (note->unreadable) {
            return std::unexpected(
                fmt::format("settings file unreadable ({}: {}); nothing written until a save",
                            path->string(), note->unreadable->reason));
        }
        // Runs once per attempt, each time on a freshly read record, so a change must not move out
        // of what it captures. The callers at the end of the file only copy.
        change(c);
        // Checks the whole record, not just the changed field: storing a last source also fails
        // when the file already holds an endpoint that check() refuses.
        if (auto ok = check(c); !ok) return ok;
        if (auto ours = instance_lock::confirm_writable(app); !ours) return ours;
        // The note's stamp belongs to the read at the top of this round, so it marks the state the
        // change was made on. The flag after it becomes true once attempt reaches k_save_tries.
        auto written = write_config_file(
            *path, c, {note->stamp, attempt >= atomic_file::k_save_tries, before_commit}, *note);
        if (!written) return std::unexpected(written.error());
        if (!written->moved) return {};
    }
}

} // namespace

// Control+A is select-all in every program here, Morvik's own fields too; Control+Option+Space is
// taken by no desktop or common program.
Hotkey default_hotkey() { return Hotkey{{"ctrl", "alt"}, "Space"}; }
Hotkey default_reminder_hotkey() { return Hotkey{{"super", "alt"}, "KeyR"}; }
std::string default_language() { return "auto"; }

std::expected<Hotkey, std::string> hotkey_from_json(const Json& j) {
    return hotkey_from(j, "hotkey");
}

std::expected<Config, std::string> from_json(const Json& j) {
    if (!j.is_object()) return std::unexpected(std::string("settings: expected an object"));
    // Starts from the defaults, so a file may hold just some of the keys. One value of the wrong
    // type refuses the whole record rather than that field alone.
    Config c;
    c.version = 1; // a record that does not say its version predates versioning
    for (const auto& [key, value] : j.items()) {
        if (auto ok = read_key(c, key, value); !ok) return std::unexpected(ok.error());
    }
    return c;
}

Json to_json(const Hotkey& h) { return Json{{"mods", h.mods}, {"code", h.code}}; }

Json to_json(const Config& c) {
    auto nullable = [](const std::optional<std::string>& s) {
        return s ? Json(*s) : Json(nullptr);
    };
    Json j{{"backend", name_of(k_backends, c.backend)},
           {"endpoint", c.endpoint},
           {"model", c.model},
           {"hotkey", to_json(c.hotkey)},
           {"launchAtLogin", c.launch_at_login},
           {"language", c.language},
           {"theme", name_of(k_themes, c.theme)},
           {"onboarded", c.onboarded},
           {"version", c.version},
           {"lastSource", nullable(c.last_source)},
           {"whatsappSelfName", nullable(c.whatsapp_self_name)},
           {"reminder", Json{{"enabled", c.reminder.enabled}, {"time", c.reminder.time}}},
           {"reminderHotkey", to_json(c.reminder_hotkey)},
           {"simulatorMode", c.simulator_mode}};
    // Left out when unset, whereas lastSource and whatsappSelfName are written as null. Reading
    // gives an empty optional either way.
    if (c.trusted_server_uid) j["trustedServerUid"] = *c.trusted_server_uid;
    return j;
}

// The strict handler makes dump() throw on a string that is not valid UTF-8. Caught here, that
// becomes an error before any file is touched.
std::expected<std::string, std::string> render_pretty(const Config& c) {
    try {
        return to_json(c).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<Config, std::string> parse_file_text(std::string_view text) {
    auto j = framework::parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    return from_json(*j);
}

bool is_localhost(std::string_view endpoint) {
    std::string s(text_utf8::trim(endpoint));
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    std::string_view rest = s;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    }
    // The path goes first, so an "@" after the slash does not matter, while one before it refuses
    // the endpoint. Without a slash, find gives npos and the whole rest is kept.
    rest = rest.substr(0, rest.find('/'));
    // User information or a backslash in the authority would let another host through.
    if (rest.find_first_of("@\\") != std::string_view::npos) return false;
    return is_local_host(rest.substr(0, rest.find(':')));
}

// An exact match on a bare host: the caller lowers the case and removes the port first.
// "localhost.example" and "::1" are not accepted.
bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// Digits need not be padded, so "9:5" is five past nine. "24:00" is out of range, and "9:05:00"
// fails because the part after the first colon still holds a colon.
std::optional<HourMinute> parse_hhmm(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hour = parse_u8(text.substr(0, colon));
    auto minute = parse_u8(text.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return HourMinute{*hour, *minute};
}

// Looks at the endpoint and the reminder time only. Reading a file does not call this, so a record
// that loads may still be refused when modify() wants to write it.
std::expected<void, std::string> check(const Config& c) {
    if (!is_localhost(c.endpoint) || has_control_or_inner_blank(c.endpoint))
        return std::unexpected(fmt::format("endpoint must be localhost: {}", c.endpoint));
    if (!parse_hhmm(c.reminder.time)) {
        return std::unexpected(fmt::format("invalid reminder time: {}", c.reminder.time));
    }
    return {};
}

std::mutex& config_lock() {
    // Created on first use, and not recursive: code that holds it must not call load(),
    // unreadable_file() or the setters built on modify(), which lock it themselves.
    static std::mutex m;
    return m;
}

std::expected<std::filesystem::path, std::string> config_path(const framework::AppHandle& app) {
    auto dir = app.config_dir();
    if (!dir) return std::unexpected(fmt::format("no config dir: {}", dir.error()));
    return *dir / "config.json";
}

// A missing file and a refused one both give defaults; refused.unreadable is set only for the
// refused one. With an empty settle the file is read just once.
Config read_config_file(const std::filesystem::path& path, RefusedFile& refused,
                        const std::function<void()>& settle) {
    return read_record(path, refused, settle).config;
}

namespace {

// Uses the same size limit and the same parsing as a load, so what counts as a readable settings
// file is the same for the atomic writer and for read_record.
const atomic_file::Reader k_reader{k_max_file_bytes, [](std::string_view bytes) {
                                       return text_utf8::is_valid_utf8(bytes) &&
                                              parse_file_text(bytes).has_value();
                                   }};
const atomic_file::Wording k_wording{"create config dir: {}", "write config: {}",
                                     "commit config: {}"};

std::filesystem::path next_temp(const std::filesystem::path& path) {
    // For config.json this gives a name like config.json.tmp.1234.0 in the same directory. The
    // process id keeps two processes apart, the counter two writes of one process.
    const auto seq = g_tmp_seq.fetch_add(1);
    auto temp = path;
    temp.replace_extension(fmt::format("json.tmp.{}.{}", ::getpid(), seq));
    return temp;
}

} // namespace

// Compares no stamp and updates no note, unlike the overload below.
std::expected<void, std::string> write_config_file(const std::filesystem::path& path,
                                                   const Config& c) {
    auto rendered = render_pretty(c);
    if (!rendered) return std::unexpected(fmt::format("serialize config: {}", rendered.error()));
    return atomic_file::write_whole(path, next_temp(path), *rendered, k_reader, k_wording);
}

std::expected<atomic_file::Written, std::string>
write_config_file(const std::filesystem::path& path, const Config& c,
                  const atomic_file::Expect& expect, RefusedFile& refused) {
    auto rendered = render_pretty(c);
    if (!rendered) return std::unexpected(fmt::format("serialize config: {}", rendered.error()));
    auto written =
        atomic_file::write_expecting(path, next_temp(path), *rendered, k_reader, k_wording, expect);
    // The file now carries our own stamp. Without this the next write would take our own output
    // for somebody else's change. When the file has moved, the old stamp stays for the caller to
    // deal with.
    if (written && !written->moved)
        refused.stamp = atomic_file::stamp_of(path).value_or(std::nullopt);
    return written;
}

// Replaces the whole record instead of changing one field. It does not call check(), so the caller
// has to, and it must hold config_lock() for the shared note.
Result<void> save_record(const framework::AppHandle& app, const std::filesystem::path& path,
                         const Config& c) {
    if (auto ours = instance_lock::confirm_writable(app); !ours)
        return std::unexpected(ours.error());
    auto note = refused_note(app);
    // Looked at again first, apart from the note (whose stamp says what the window last saw):
    // a file whose read fails is not written over.
    RefusedFile probe;
    // Carries the known fault over, so that probing a file already reported does not log it a
    // second time.
    probe.content_hash = note->content_hash;
    (void)read_record(path, probe);
    if (probe.unreadable && probe.unreadable->not_read) {
        note->unreadable = probe.unreadable;
        note->content_hash = probe.content_hash;
        return std::unexpected(refusal(*probe.unreadable));
    }
    auto written = write_config_file(path, c, {note->stamp, true, before_commit_of(app)}, *note);
    if (!written) return std::unexpected(written.error());
    return {};
}

namespace {

// The lock ends with this function, so load() calls follow(), and through it apply, without
// holding it.
Config load_locked(const framework::AppHandle& app, const std::filesystem::path& path) {
    std::lock_guard lock(config_lock());
    auto note = refused_note(app);
    auto [c, says_version] = read_record(path, *note, settle_of(app));
    if (c.version > 1) return c;
    // The caller gets the upgraded version even if the write below is skipped or fails; the file
    // then keeps its old version and the next load tries again.
    c.version = k_current_version;
    // A file that never said its version loses nothing by waiting: the next save writes it.
    if (!says_version) return c;
    // Only a file that itself says version 0 or 1 gets this far. Missing and refused files have
    // says_version false and have already returned, so the upgrade never puts defaults over them.
    if (auto ours = instance_lock::confirm_writable(app); !ours) {
        logbuf::warn(k_log_target, "config migration write skipped: {}", ours.error());
        return c;
    }
    // One changed meanwhile is read again by the next load, and upgraded then.
    if (auto w = write_config_file(path, c, {note->stamp, false, before_commit_of(app)}, *note);
        !w) {
        logbuf::warn(k_log_target,
                     "config migration write failed (non-fatal, retried next load): {}", w.error());
    }
    return c;
}

// Only these fields decide whether apply is called; a new theme or model alone does not trigger
// it.
bool same_followed(const Config& a, const Config& b) {
    return a.hotkey == b.hotkey && a.reminder_hotkey == b.reminder_hotkey &&
           a.reminder == b.reminder;
}

void follow(const framework::AppHandle& app, const Config& c) {
    auto follower = app.state<Follower>();
    if (!follower) return;
    std::lock_guard lock(follower->mutex);
    // An empty last counts as a change. The mutex stays held during apply, so calls from several
    // threads come one at a time, and an apply that called load() would ask for the same mutex
    // again.
    if (follower->last && same_followed(*follower->last, c)) return;
    follower->last = c;
    if (follower->apply) follower->apply(c);
}

} // namespace

// Without a config directory the defaults are returned and the follower is not told.
Config load(const framework::AppHandle& app) {
    auto path = config_path(app);
    if (!path) return Config{};
    Config c = load_locked(app, *path);
    follow(app, c);
    return c;
}

// Reports what the latest noted read found, without reading the file again, and returns a copy
// made under the lock.
std::optional<Unreadable> unreadable_file(const framework::AppHandle& app) {
    std::lock_guard lock(config_lock());
    return refused_note(app)->unreadable;
}

void follow_from(const framework::AppHandle& app, const Config& now,
                 std::function<void(const Config&)> apply) {
    auto follower = std::make_shared<Follower>();
    follower->apply = std::move(apply);
    // Counts the current settings as applied already, so apply is first called when a load finds a
    // different hotkey or reminder.
    follower->last = now;
    app.manage(std::move(follower));
}

// Records the settings without calling apply, so the next load does not apply them a second time.
// Does nothing when no follower is registered.
void note_followed(const framework::AppHandle& app, const Config& c) {
    if (auto follower = app.state<Follower>()) {
        std::lock_guard lock(follower->mutex);
        follower->last = c;
    }
}

// A missing or blank name clears the stored one; "  Sam " is stored as "Sam".
std::expected<void, std::string> set_whatsapp_self_name(const framework::AppHandle& app,
                                                        std::optional<std::string> name) {
    return modify(app, [&](Config& c) { c.whatsapp_self_name = nullable_trimmed(name); });
}

// The source is stored exactly as given, without the trimming that the name above gets.
std::expected<void, std::string> store_last_source(const framework::AppHandle& app,
                                                   const std::string& source) {
    return modify(app, [&](Config& c) { c.last_source = source; });
}

} // namespace morvik_lib::config
