// The application manifest: its windows, who may call framework commands, the icon, and the
// embedded interface files.
#include "base/manifest.hpp"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "headless/headless_host.hpp"

namespace {

namespace perm = framework::perm;

// Fatal assertions need a function returning void, so a failed build is reported with a non-fatal
// check and an empty manifest is returned. Callers therefore go on running and must check sizes or
// presence before they index.
framework::Manifest built() {
    auto m = morvik_lib::manifest::build();
    EXPECT_TRUE(m) << m.error();
    return m ? *m : framework::Manifest{};
}

TEST(Manifest, Identity) {
    const auto m = built();
    EXPECT_EQ(m.product_name, "Morvik");
    EXPECT_EQ(m.version, "0.1.0");
    EXPECT_EQ(m.identifier, "dev.morvik.assistant");
    EXPECT_EQ(m.description, "Morvik \xe2\x80\x94 local AI reply assistant for Slack");
}

TEST(Manifest, FourWindowsInOrderAllHiddenAndCentred) {
    const auto m = built();
    // Holds only the properties compared per window; those that all four share are checked against
    // fixed values at the end of the loop.
    struct Expect {
        const char* label;
        const char* title;
        double width, height;
        bool resizable, decorations, transparent, title_hidden, skip_taskbar;
    };
    const Expect expected[] = {
        {"main", "Morvik", 640, 620, false, false, true, true, true},
        {"settings", "Morvik Settings", 620, 620, true, true, false, false, false},
        {"reminder", "Morvik Reminders", 420, 560, true, true, false, false, false},
        {"logs", "Morvik Logs", 700, 560, true, true, false, false, false},
    };
    // Fatal because the loop indexes `expected` by the manifest's own count; an extra window would
    // read past the table.
    ASSERT_EQ(m.windows.size(), std::size(expected));
    for (std::size_t i = 0; i < m.windows.size(); ++i) {
        const auto& w = m.windows[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.label);
        EXPECT_EQ(w.label, e.label);
        EXPECT_EQ(w.title, e.title);
        EXPECT_EQ(w.width, e.width);
        EXPECT_EQ(w.height, e.height);
        EXPECT_EQ(w.resizable, e.resizable);
        EXPECT_EQ(w.decorations, e.decorations);
        EXPECT_EQ(w.transparent, e.transparent);
        EXPECT_EQ(w.title_hidden, e.title_hidden);
        EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
        EXPECT_FALSE(w.visible);
        EXPECT_TRUE(w.center);
        EXPECT_TRUE(w.focus);
        EXPECT_EQ(w.url, "index.html");
    }
}

TEST(Manifest, SixPermissionSetsForThreeWindowsNoneForLogs) {
    const auto m = built();
    // Compared as whole sets, so an additional permission fails the test just as a missing one
    // does.
    const std::set<std::string> six = {perm::k_core_default,          perm::k_window_hide,
                                       perm::k_window_start_dragging, perm::k_notification_default,
                                       perm::k_opener_default,        perm::k_shortcut_manage};
    for (const char* label : {"main", "settings", "reminder"}) {
        ASSERT_TRUE(m.permissions.contains(label)) << label;
        EXPECT_EQ(m.permissions.at(label), six) << label;
    }
    EXPECT_TRUE(!m.permissions.contains("logs") || m.permissions.at("logs").empty());
    // Three entries are already accounted for by the loop, so this also rules out a stray entry
    // for any other label.
    EXPECT_EQ(m.permissions.size(), 3u);
}

TEST(Manifest, WindowIconIs32x32Rgba) {
    const auto m = built();
    ASSERT_TRUE(m.window_icon);
    EXPECT_EQ(m.window_icon->width, 32u);
    EXPECT_EQ(m.window_icon->height, 32u);
    // 32 × 32 pixels at 4 bytes each. Fatal because `alpha` indexes without a check: pixel (31,
    // 31) reads byte (31 × 32 + 31) × 4 + 3 = 4095, the last one.
    ASSERT_EQ(m.window_icon->rgba.size(), 4096u);
    // A picture, not a blank: opaque in the middle, transparent in the corners.
    auto alpha = [&](int x, int y) { return m.window_icon->rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
}

TEST(Manifest, EveryEmbeddedFileDecompressesToItsSize) {
    const auto m = built();
    ASSERT_TRUE(m.assets.contains("/index.html"));
    bool has_script = false;
    for (const auto& [key, asset] : m.assets) {
        SCOPED_TRACE(key);
        // Keys are absolute paths with a leading slash: the page sits at the root and everything
        // else under `/assets/`.
        EXPECT_TRUE(key == "/index.html" || key.starts_with("/assets/"));
        auto plain = framework::decompress_asset(asset);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(plain->size(), asset.size);
        if (key.ends_with(".js")) {
            has_script = true;
            EXPECT_EQ(asset.mime, "text/javascript");
        }
        if (key.ends_with(".css")) {
            EXPECT_EQ(asset.mime, "text/css");
        }
        // A cut stream must be refused, never served as a shorter file.
        if (asset.brotli.size() > 1) {
            // The copy keeps the full `size` and loses half of its compressed bytes, so a stream
            // of 101 bytes is cut to 50. The guard above skips streams too short to leave a
            // non-empty half.
            framework::Asset cut = asset;
            cut.brotli = asset.brotli.first(asset.brotli.size() / 2);
            EXPECT_FALSE(framework::decompress_asset(cut));
        }
    }
    // Without this, a build that embedded no script would pass, since the checks on `.js` files
    // would never run.
    EXPECT_TRUE(has_script);
    EXPECT_EQ(m.assets.at("/index.html").mime, "text/html; charset=utf-8");
    auto page = framework::decompress_asset(m.assets.at("/index.html"));
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("/assets/"), std::string::npos)
        << "the page loads its script from /assets/";
}

TEST(Manifest, FrameworkAcceptsItAndRefusesFrameworkCommandsFromLogs) {
    auto host = std::make_shared<framework::HeadlessHost>();
    // Goes beyond the manifest's own values: the framework has to accept it, create the windows in
    // the listed order and apply the permissions to real calls.
    auto app = framework::Builder().build(built(), host);
    ASSERT_TRUE(app) << app.error();
    // On the headless host `run` returns instead of blocking, so the checks below can work with
    // the started application.
    ASSERT_EQ(app->run(), 0);
    EXPECT_EQ(app->handle().window_labels(),
              (std::vector<std::string>{"main", "settings", "reminder", "logs"}));
    for (const auto& label : app->handle().window_labels())
        EXPECT_FALSE(*app->handle().window(label)->is_visible());
    EXPECT_EQ(app->handle().default_window_icon()->rgba.size(), 4096u);
    // Each refusal has an accepted counterpart below: the same event from "main" and the same
    // command from "reminder" succeed. That shows the calling window is what gets refused, not an
    // unknown command or event name.
    EXPECT_FALSE(host->invoke("logs", "fw:window.hide"));
    EXPECT_FALSE(host->listen("logs", "log-line"));
    EXPECT_TRUE(host->listen("main", "log-line"));
    EXPECT_TRUE(host->invoke("reminder", "fw:window.hide"));
}

} // namespace
