#pragma once
// The reminder engine's questions to the local model: which time-bound tasks the user owes in a
// conversation (detection) and how the tracked ones moved on (reconciliation); their prompts,
// the bounded call and the strict readers of the replies.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/ai.hpp"
#include "reminders/action_items.hpp"
#include "reminders/deadline_resolve.hpp"
#include "reminders/reminder_loop.hpp"

namespace morvik_lib::action_detect {

inline constexpr std::chrono::seconds k_call_bound{120};
inline constexpr std::size_t k_max_description = 200;
inline constexpr std::size_t k_max_deadline = 40;
inline constexpr std::size_t k_max_detected = 10;

// Prompts: [system, user] each.
ai::ChatMessage system();
std::vector<ai::ChatMessage>
build_detect_prompt(std::string_view transcript, std::string_view own_name, bool is_dm,
                    const std::vector<action_items::ActionItem>& tracked);
std::vector<ai::ChatMessage>
build_reconcile_prompt(std::string_view transcript, std::string_view own_name,
                       const std::vector<action_items::ActionItem>& items);

// Readers. A detection answer that could not be read whole says why, and is logged.
reminder_loop::Detection read_detect(std::string_view reply, std::string_view own_name,
                                     std::optional<deadline_resolve::Anchor> anchor);
// The tasks of `read_detect`.
std::vector<reminder_loop::DetectedDraft>
parse_detect(std::string_view reply, std::string_view own_name,
             std::optional<deadline_resolve::Anchor> anchor);
std::vector<reminder_loop::ItemChange>
parse_reconcile(std::string_view reply, const std::vector<action_items::ActionItem>& items,
                std::optional<deadline_resolve::Anchor> anchor);
bool is_dup_description(std::string_view a, std::string_view b);
bool contains_placeholder(std::string_view text);
std::optional<action_items::ActionItem>
index_item(std::string_view text, const std::vector<action_items::ActionItem>& items);

// The one-line transcript and the anchor of the newest message that shows a time.
std::string transcript_of(const std::vector<model::Message>& messages);
std::optional<deadline_resolve::Anchor> anchor_of(const std::vector<model::Message>& messages);

// The whole reply, or "AI call timed out after {}s" once `bound` passed, or "the request was
// stopped" once `stop` answers yes (the request is abandoned and its connection closed).
framework::Result<std::string> call_with_timeout(std::chrono::seconds bound,
                                                 const ai::Endpoint& endpoint,
                                                 const std::string& model,
                                                 const std::vector<ai::ChatMessage>& messages,
                                                 const ai::CancelTest& stop = nullptr);

std::expected<reminder_loop::Detection, std::string> detect_action_items(
    const ai::Endpoint& endpoint, const std::string& model, const reminder_loop::Snapshot& snapshot,
    const std::vector<action_items::ActionItem>& tracked, std::chrono::seconds bound = k_call_bound,
    const ai::CancelTest& stop = nullptr);
std::vector<reminder_loop::ItemChange>
reconcile_items(const ai::Endpoint& endpoint, const std::string& model,
                const reminder_loop::Snapshot& snapshot,
                const std::vector<action_items::ActionItem>& items,
                std::chrono::seconds bound = k_call_bound, const ai::CancelTest& stop = nullptr);

class RealDetector final : public reminder_loop::ActionDetector {
public:
    // `stop` ends a call in flight at once (the application is quitting).
    RealDetector(const ai::Endpoint& endpoint, std::string model, ai::CancelTest stop = nullptr)
        : m_endpoint(endpoint.url), m_trusted_uid(endpoint.trusted_uid), m_model(std::move(model)),
          m_stop(std::move(stop)) {}
    std::expected<reminder_loop::Detection, std::string>
    detect(const reminder_loop::Snapshot& snapshot,
           const std::vector<action_items::ActionItem>& tracked) override;
    std::vector<reminder_loop::ItemChange>
    reconcile(const reminder_loop::Snapshot& snapshot,
              const std::vector<action_items::ActionItem>& items) override;

private:
    std::string m_endpoint;
    std::optional<std::uint32_t> m_trusted_uid;
    std::string m_model;
    ai::CancelTest m_stop;
};

} // namespace morvik_lib::action_detect
