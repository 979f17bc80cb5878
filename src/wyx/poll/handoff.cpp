// Handing the listener's work over to a newer installed executable: defer to
// a wrapper, bubble up from a handoff child, or spawn the target and wait.
#include "wyx/poll/handoff.hpp"

#include <initializer_list>
#include <optional>
#include <system_error>

#include "common/registry/plugin_index.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

constexpr const char* k_handoff_child = "WYX_HANDOFF_CHILD";
constexpr const char* k_trampoline_guard = "VQS_TRAMPOLINE_GUARD";

// Exit codes of a listener process on the handoff paths.
constexpr int k_exit_deferred = 2;
constexpr int k_exit_bubbled = 42;
constexpr int k_exit_spawn_failed = 1;

void delete_ready(const std::filesystem::path& ready) {
    std::error_code ignored;
    std::filesystem::remove(ready, ignored);
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const auto part : parts) text += part;
    return text;
}

}  // namespace

bool is_under_wrapper() {
    return platform::get_env("WYX_UNDER_WRAPPER").has_value();
}

bool is_handoff_child() {
    return platform::get_env(k_handoff_child).has_value();
}

std::vector<std::string> child_arguments(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> args{"poll", std::string(id), "listen"};
    if (psyche) {
        args.emplace_back("--psyche");
    } else if (live) {
        args.emplace_back("--live");
    }
    return args;
}

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::string>>& parent) {
    std::vector<std::pair<std::string, std::string>> env;
    env.reserve(parent.size() + 2);
    for (const auto& entry : parent) {
        // Windows treats variable names case-insensitively, so a
        // "wyx_handoff_child" inherited from somewhere must not survive next
        // to the upper-case one.
        if (equals_ignoring_ascii_case(entry.first, k_trampoline_guard) ||
            equals_ignoring_ascii_case(entry.first, k_handoff_child)) {
            continue;
        }
        env.push_back(entry);
    }
    env.emplace_back(k_handoff_child, "1");
    env.emplace_back(k_trampoline_guard, "1");
    return env;
}

int hand_off(std::string_view id, const std::filesystem::path& target, bool live, bool psyche,
             MessageEndpoint& endpoint, const std::filesystem::path& ready) {
    // The wrapper restarts us with the new executable itself; leave the
    // endpoint registered and `ready` in place for it.
    if (is_under_wrapper()) {
        print_plain_stderr(concat({"HANDOFF_DEFER:", id, "\n"}));
        return k_exit_deferred;
    }
    // A handoff child never spawns a grandchild: its parent, which waits on
    // it, looks up the installed executable again and spawns that one.
    if (is_handoff_child()) {
        unregister_endpoint(endpoint);
        delete_ready(ready);
        print_plain_stderr(concat({"HANDOFF_BUBBLE:", id, "\n"}));
        return k_exit_bubbled;
    }

    const auto args = child_arguments(id, live, psyche);
    auto current = target;
    while (true) {
        print_status_line(Glyph::check,
                          concat({"HANDOFF:", id, " target=", path_to_utf8(current)}));
        // Senders fall back to the spool while the child starts; the child
        // registers its own endpoint and writes its own `ready`.
        unregister_endpoint(endpoint);
        delete_ready(ready);
        const auto status =
            platform::spawn_and_wait(current, args, child_environment(platform::environment()));
        if (!status) {
            print_warning_line(concat({"HANDOFF_FAILED:", id, " ", status.error().message}));
            return k_exit_spawn_failed;
        }
        if (status.value() != k_exit_bubbled) return status.value();

        const auto next = handoff_available();
        if (!next) {
            print_warning_line(
                concat({"HANDOFF_RESPAWN_RACE:", id, " handoff_available=None after bubble"}));
            return k_exit_bubbled;
        }
        print_status_line(Glyph::check,
                          concat({"HANDOFF_RESPAWN:", id, " next=", path_to_utf8(*next)}));
        current = *next;
    }
}

}  // namespace vqs
