// Notices through libnotify, on the main thread (its signals arrive on the main loop). A notice
// carries a default action (a click on it) and, when asked for, one named action.
#include <utility>

#include <map>

#include <libnotify/notify.h>

#include "gtk_internal.hpp"

namespace framework::gtk {

namespace {

constexpr const char* k_default_action = "default";
constexpr const char* k_named_action = "action";
// Notices kept for answers and the list; the oldest answered ones go first past this.
constexpr std::size_t k_max_notices = 256;

class DesktopNotices final : public NotificationPlugin {
public:
    DesktopNotices(HostCore& host, std::string app_name)
        : m_host(host), m_app_name(std::move(app_name)) {}

    ~DesktopNotices() override {
        for (auto& [id, n] : m_notices)
            release(n);
        if (m_initialised) notify_uninit();
    }

    std::string permission_state() override { return "granted"; }
    std::string request_permission() override { return "granted"; }

    std::expected<std::uint64_t, std::string>
    show(const Notification& n, std::function<void(NotificationResponse)> on_response) override {
        std::expected<std::uint64_t, std::string> result =
            std::unexpected(std::string("show notification: the main loop did not answer"));
        m_host.run_on_main_and_wait([&] { result = post(n, std::move(on_response)); });
        return result;
    }

    std::expected<void, std::string> respond(std::uint64_t id, const std::string& how) override {
        auto response = notification_response(how);
        if (!response) return std::unexpected(response.error());
        std::expected<void, std::string> result;
        m_host.run_on_main_and_wait([&] {
            auto it = m_notices.find(id);
            Notice* n = it == m_notices.end() ? nullptr : &it->second;
            result = check_answer(id, n ? &n->notice : nullptr, n && n->answered, *response);
            if (!result) return;
            if (n->handle) notify_notification_close(n->handle, nullptr);
            answer(id, *response);
        });
        return result;
    }

    Json list() const override {
        Json out = Json::array();
        m_host.run_on_main_and_wait([&] {
            for (const auto& [id, n] : m_notices)
                out.push_back(notification_entry(id, n.notice, n.answered));
        });
        return out;
    }

private:
    struct Notice {
        Notification notice;
        std::function<void(NotificationResponse)> on_response;
        NotifyNotification* handle = nullptr;
        bool answered = false;
    };
    struct Tag {
        DesktopNotices* self;
        std::uint64_t id;
    };

    // Main thread.
    std::expected<std::uint64_t, std::string>
    post(const Notification& n, std::function<void(NotificationResponse)> on_response) {
        if (!m_initialised) {
            if (!notify_init(m_app_name.empty() ? "app" : m_app_name.c_str()))
                return std::unexpected(std::string("show notification: libnotify did not start"));
            m_initialised = true;
        }
        const auto id = m_next_id++;
        NotifyNotification* handle =
            notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
        auto* tag = new Tag{this, id};
        g_object_set_data_full(G_OBJECT(handle), "morvik-tag", tag,
                               [](gpointer t) { delete static_cast<Tag*>(t); });
        notify_notification_add_action(handle, k_default_action, "Open", on_action, tag, nullptr);
        if (n.action)
            notify_notification_add_action(handle, k_named_action, n.action->c_str(), on_action,
                                           tag, nullptr);
        g_signal_connect(handle, "closed", G_CALLBACK(on_closed), tag);
        GError* error = nullptr;
        if (!notify_notification_show(handle, &error)) {
            std::string why = error ? error->message : "not shown";
            if (error) g_error_free(error);
            g_object_unref(handle);
            return std::unexpected("show notification: " + why);
        }
        m_notices.emplace(id, Notice{n, std::move(on_response), handle, false});
        trim();
        m_host.report("notified " + std::to_string(id) + " " + n.title);
        return id;
    }

    static void on_action(NotifyNotification*, char* action, gpointer data) {
        auto* tag = static_cast<Tag*>(data);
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
        auto it = m_notices.find(id);
        if (it == m_notices.end() || it->second.answered) return;
        it->second.answered = true;
        auto callback = std::move(it->second.on_response);
        const char* how = response == NotificationResponse::dismissed ? "dismissed"
                          : response == NotificationResponse::action  ? "action"
                                                                      : "clicked";
        m_host.report("notification " + std::to_string(id) + " " + how);
        if (callback) callback(response);
    }

    void release(Notice& n) {
        if (!n.handle) return;
        g_signal_handlers_disconnect_matched(n.handle, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(on_closed), nullptr);
        g_object_unref(n.handle);
        n.handle = nullptr;
    }

    void trim() {
        for (auto it = m_notices.begin();
             m_notices.size() > k_max_notices && it != m_notices.end();) {
            if (!it->second.answered) {
                ++it;
                continue;
            }
            release(it->second);
            it = m_notices.erase(it);
        }
    }

    HostCore& m_host;
    std::string m_app_name;
    bool m_initialised = false;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Notice> m_notices; // main thread
};

} // namespace

std::unique_ptr<NotificationPlugin> make_notices(HostCore& host, const std::string& app_name) {
    return std::make_unique<DesktopNotices>(host, app_name);
}

} // namespace framework::gtk
