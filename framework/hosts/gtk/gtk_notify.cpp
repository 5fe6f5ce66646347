// Notices through libnotify, on the main thread (its signals arrive on the main loop). A notice
// carries a default action (a click on it) and, when asked for, one named action.
#include <limits>
#include <map>
#include <utility>

#include <libnotify/notify.h>

#include "gtk_internal.hpp"

namespace framework::gtk {

namespace {

constexpr const char* k_default_action = "default";
constexpr const char* k_named_action = "action";
// Notices kept for answers and the list; the oldest answered ones go first past this.
constexpr std::size_t k_max_notices = 256;

// Public calls cross to the main thread through run_on_main_and_wait; post, respond and the signal
// callbacks do the work there. m_book decides which answer counts and holds the app's callback,
// while m_handles owns the libnotify object under the same id. Signals find their way back through
// the Tag attached to each handle.
class DesktopNotices final : public NotificationPlugin {
public:
    DesktopNotices(HostCore& host, std::string app_name)
        : m_host(host), m_app_name(std::move(app_name)) {}

    // The handles are let go before notify_uninit. Disconnecting "closed" in release matters here,
    // as its callback would reach into this object through the tag.
    ~DesktopNotices() override {
        for (auto& [id, handle] : m_handles)
            release(handle);
        if (m_initialised) notify_uninit();
    }

    std::string permission_state() override { return "granted"; }
    std::string request_permission() override { return "granted"; }

    std::expected<std::uint64_t, std::string>
    show(const Notification& n, std::function<void(NotificationResponse)> on_response) override {
        // The error is set in advance, so it is what the caller gets when the task does not run in
        // time.
        std::expected<std::uint64_t, std::string> result =
            std::unexpected(std::string("show notification: the main loop did not answer"));
        m_host.run_on_main_and_wait([&] { result = post(n, std::move(on_response)); });
        return result;
    }

    std::expected<void, std::string> respond(std::uint64_t id, const std::string& how) override {
        // An unknown `how` is turned down here, before any switch to the main thread.
        auto response = notification_response(how);
        if (!response) return std::unexpected(response.error());
        std::expected<void, std::string> result;
        m_host.run_on_main_and_wait([&] {
            // The book takes the answer before the notice is closed, so a "closed" signal that
            // follows finds it answered and does not report a dismissal as well.
            auto answered = m_book.answer(id, *response);
            if (!answered) {
                result = std::unexpected(answered.error());
                return;
            }
            if (auto it = m_handles.find(id); it != m_handles.end() && it->second)
                notify_notification_close(it->second, nullptr);
            run(id, *response, std::move(*answered));
        });
        return result;
    }

    Json list() const override {
        Json out = Json::array();
        m_host.run_on_main_and_wait([&] { out = m_book.list(); });
        return out;
    }

private:
    // What a signal needs to find its notice again. The handle owns it as object data, so it lives
    // as long as the handle; the callbacks only borrow it.
    struct Tag {
        DesktopNotices* self;
        std::uint64_t id;
    };

    // Main thread.
    std::expected<std::uint64_t, std::string>
    post(const Notification& n, std::function<void(NotificationResponse)> on_response) {
        if (!m_initialised) {
            // libnotify is started by the first notice rather than by the constructor. It refuses
            // an empty application name, hence the fallback.
            if (!notify_init(m_app_name.empty() ? "app" : m_app_name.c_str()))
                return std::unexpected(std::string("show notification: libnotify did not start"));
            m_initialised = true;
        }
        // The id the book gives the notice, known before its handle is made to carry it.
        const auto id = m_book.next_id();
        NotifyNotification* handle =
            notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
        auto* tag = new Tag{this, id};
        g_object_set_data_full(G_OBJECT(handle), "morvik-tag", tag,
                               [](gpointer t) { delete static_cast<Tag*>(t); });
        // Both actions and the "closed" signal share one tag, so the free function passed here is
        // null: the object data set above already deletes it, and a second owner would free it
        // twice.
        notify_notification_add_action(handle, k_default_action, "Open", on_action, tag, nullptr);
        if (n.action)
            notify_notification_add_action(handle, k_named_action, n.action->c_str(), on_action,
                                           tag, nullptr);
        g_signal_connect(handle, "closed", G_CALLBACK(on_closed), tag);
        GError* error = nullptr;
        if (!notify_notification_show(handle, &error)) {
            std::string why = error ? error->message : "not shown";
            if (error) g_error_free(error);
            // Dropping the reference also frees the tag. Neither the book nor m_handles has seen
            // this notice yet, so a failed show leaves nothing to undo.
            g_object_unref(handle);
            return std::unexpected("show notification: " + why);
        }
        // Adding comes after a successful show, and it must stay on the same thread as next_id
        // with no other add between them, or the tag would carry another notice's id.
        m_book.add(n, std::move(on_response));
        m_handles.emplace(id, handle);
        // With 256 notices kept, showing the 257th is what takes the count past the limit. The
        // second bound is the largest size_t, so it sets no practical limit.
        for (const auto dropped :
             m_book.trim(k_max_notices, std::numeric_limits<std::size_t>::max(), true)) {
            // A dropped id without a handle is harmless: the lookup yields null, which release
            // ignores, and the entry is erased next.
            release(m_handles[dropped]);
            m_handles.erase(dropped);
        }
        m_host.report("notified " + std::to_string(id) + " " + n.title);
        return id;
    }

    static void on_action(NotifyNotification*, char* action, gpointer data) {
        auto* tag = static_cast<Tag*>(data);
        // Only the named action is told apart; a null or different action name counts as a click
        // on the notice.
        const bool named = action && std::string_view(action) == k_named_action;
        // The daemon tells no time: a window the action shows is presented with the X
        // server's time now, the moment of the click.
        tag->self->m_host.user_event(0);
        tag->self->answer(tag->id,
                          named ? NotificationResponse::action : NotificationResponse::clicked);
    }

    static void on_closed(NotifyNotification*, gpointer data) {
        auto* tag = static_cast<Tag*>(data);
        tag->self->answer(tag->id, NotificationResponse::dismissed);
    }

    // Main thread; the first answer of a notice wins, and its handler runs here.
    void answer(std::uint64_t id, NotificationResponse response) {
        // A notice closed after its action was clicked comes through here twice; the second time
        // the book returns no handler and nothing is run or reported.
        if (auto answered = m_book.answer(id, response)) run(id, response, std::move(*answered));
    }

    void run(std::uint64_t id, NotificationResponse response, NoticeBook::Handler callback) {
        const char* how = response == NotificationResponse::dismissed ? "dismissed"
                          : response == NotificationResponse::action  ? "action"
                                                                      : "clicked";
        m_host.report("notification " + std::to_string(id) + " " + how);
        if (callback) callback(response);
    }

    // Takes the pointer by reference and nulls it, so releasing the same entry again does nothing.
    // The signal is disconnected first because the object may outlive this reference if something
    // else still holds one.
    static void release(NotifyNotification*& handle) {
        if (!handle) return;
        g_signal_handlers_disconnect_matched(handle, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_closed), nullptr);
        g_object_unref(handle);
        handle = nullptr;
    }

    HostCore& m_host;
    std::string m_app_name;
    bool m_initialised = false;
    // Main thread.
    NoticeBook m_book;
    std::map<std::uint64_t, NotifyNotification*> m_handles;
};

} // namespace

// The plugin keeps `host` by reference, so the host must outlive it.
std::unique_ptr<NotificationPlugin> make_notices(HostCore& host, const std::string& app_name) {
    return std::make_unique<DesktopNotices>(host, app_name);
}

} // namespace framework::gtk
