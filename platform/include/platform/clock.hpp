#pragma once
// The one pause service. Every fixed pause of the readers and insertions goes through `sleep`
// (never a direct thread sleep), so the desktop's clock moves with it: on a virtual clock a
// pause advances the clock at once; on a real clock it sleeps the time times the scene's scale.
#include <chrono>
#include <cstdint>

namespace platform::clock {

void sleep(std::chrono::milliseconds duration);
// The desktop's time in milliseconds since its scene was loaded.
std::int64_t now_ms();

} // namespace platform::clock
