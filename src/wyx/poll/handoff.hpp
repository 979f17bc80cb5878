// Handing the listener's work over to a newer installed executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wyx/poll/endpoint.hpp"

namespace vqs {

bool is_under_wrapper();  // WYX_UNDER_WRAPPER present (valid Unicode, any value)
bool is_handoff_child();  // WYX_HANDOFF_CHILD present

// "poll", id, "listen", then "--psyche" or "--live" (psyche wins).
std::vector<std::string> child_arguments(std::string_view id, bool live, bool psyche);

// The environment minus VQS_TRAMPOLINE_GUARD and WYX_HANDOFF_CHILD (ASCII
// case-insensitive), then WYX_HANDOFF_CHILD=1 and VQS_TRAMPOLINE_GUARD=1.
std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& parent);

// Defers (2), bubbles (42), or spawns the target and waits (its exit code;
// 1 when it cannot start; 42 when it bubbled and nothing newer is
// installed). Returns the listener process's exit status.
int hand_off(std::string_view id, const std::filesystem::path& target, bool live, bool psyche,
             MessageEndpoint& endpoint, const std::filesystem::path& ready);

}  // namespace vqs
