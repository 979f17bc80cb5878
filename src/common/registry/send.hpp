// The send path: deliver over the recipient's registered endpoint, or fall
// back to its spool. Nothing is lost and nothing is printed.
#pragma once

#include <chrono>
#include <string_view>

namespace vqs {

inline constexpr std::chrono::milliseconds k_connect_timeout{2000};

void send_to_agent(std::string_view to_id, std::string_view from_id, std::string_view body);

}  // namespace vqs
