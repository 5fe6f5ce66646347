/*
 * Checks which captured conversations still wait for detection, and how long the focus has stayed
 * on one conversation. A fingerprint of the messages ties the two halves of the buffer together:
 * capture stores it, and a mark holds only while it matches the stored content. The dwell tracker
 * is tested apart, by feeding it samples with the seconds each one adds.
 */
#include "reminders/snapshot_buffer.hpp"

#include <gtest/gtest.h>

#include "reminders/focus.hpp"

namespace {

namespace sb = morvik_lib::snapshot_buffer;
using morvik_lib::model::Message;
using morvik_lib::reminder_identity::ConvRef;
using morvik_lib::reminder_identity::SourceApp;
const SourceApp k_slack = morvik_lib::chat_apps::find("slack");
const SourceApp k_zalo = morvik_lib::chat_apps::find("zalo");

// The app is fixed to Slack, so a snapshot titled "a" is found in the buffer under the key
// "slack:a".
sb::ConvSnapshot snap(const std::string& title, std::vector<Message> messages, std::int64_t at) {
    return sb::ConvSnapshot::make(ConvRef{title, k_slack}, "Minh", std::move(messages), false, at);
}

TEST(Fingerprint, CoversAuthorsAndTextsOnly) {
    const Message a{"Lan", "9:00", "hi", false, {}};
    Message other_time = a;
    other_time.time = "10:00";
    other_time.is_self = true;
    EXPECT_EQ(sb::fingerprint({a}), sb::fingerprint({other_time}));
    EXPECT_NE(sb::fingerprint({a}), sb::fingerprint({Message{"Lan", "", "hi!", false, {}}}));
    // The separators keep "ab"+"c" apart from "a"+"bc".
    EXPECT_NE(sb::fingerprint({Message{"ab", "", "c", false, {}}}),
              sb::fingerprint({Message{"a", "", "bc", false, {}}}));
    // The number of messages counts too: no message at all differs from one message with empty
    // fields.
    EXPECT_NE(sb::fingerprint({}), sb::fingerprint({Message{}}));
    EXPECT_NE(sb::siphash13(""), sb::siphash13(std::string(1, '\0')));
    EXPECT_EQ(sb::siphash13("abcdefghijklmnop"), sb::siphash13("abcdefghijklmnop"));
}

TEST(SnapshotBuffer, CaptureMarkAndEvict) {
    sb::SnapshotBuffer buffer(20);
    const Message m1{"Lan", "", "send it", false, {}};
    buffer.capture(snap("a", {m1}, 10));
    auto pending = buffer.needs_detection();
    ASSERT_EQ(pending.size(), 1u);
    buffer.mark_detected("slack:a", pending[0].fingerprint + 1); // stale fingerprint: no change
    EXPECT_EQ(buffer.needs_detection().size(), 1u);
    buffer.mark_detected("slack:a", pending[0].fingerprint);
    EXPECT_TRUE(buffer.needs_detection().empty());

    buffer.capture(snap("a", {m1}, 20)); // same content: only the time moves, the mark stays
    EXPECT_TRUE(buffer.needs_detection().empty());
    EXPECT_EQ(buffer.pending_sources({"slack:a"})[0].captured_at, 20);
    // An added message changes the fingerprint, so the earlier mark no longer covers the
    // conversation and it waits for detection again.
    buffer.capture(snap("a", {m1, Message{"Lan", "", "now", false, {}}}, 30));
    EXPECT_EQ(buffer.needs_detection().size(), 1u);
    EXPECT_TRUE(buffer.pending_sources({}).empty());

    // With "a" these 19 fill the buffer to its limit of 20; their times, 100 to 118, are all later
    // than the 30 of "a".
    for (int k = 0; k < 19; ++k)
        buffer.capture(snap("c" + std::to_string(k), {m1}, 100 + k));
    EXPECT_EQ(buffer.len(), 20u);
    buffer.capture(snap("new", {m1}, 500)); // the 21st key evicts the oldest capture, "a"
    EXPECT_EQ(buffer.len(), 20u);
    EXPECT_TRUE(buffer.pending_sources({"slack:a"}).empty());
    // "c0", now the oldest at 100, is still there: one new key pushes out just one entry.
    EXPECT_EQ(buffer.pending_sources({"slack:new", "slack:c0"}).size(), 2u);
}

TEST(DwellTracker, StaysAndSwitches) {
    using morvik_lib::focus::FocusSample;
    morvik_lib::focus::DwellTracker t;
    const FocusSample a{"design", k_slack};
    // The first sample only starts the count, so its 1.0 is not added; the next two give 1.5 + 1.0
    // = 2.5.
    t.observe(a, 1.0);
    EXPECT_EQ(t.dwell_secs, 0.0);
    t.observe(a, 1.5);
    t.captured = true;
    t.observe(a, 1.0);
    EXPECT_EQ(t.dwell_secs, 2.5);
    EXPECT_TRUE(t.captured);
    t.observe(FocusSample{"design", k_zalo}, 1.0); // same title, other app
    EXPECT_EQ(t.dwell_secs, 0.0);
    EXPECT_FALSE(t.captured);
    t.observe(std::nullopt, 1.0);
    EXPECT_FALSE(t.current);
}

} // namespace
