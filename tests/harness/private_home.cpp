// Private homes: unique temporary paths and the environment that isolates them.
#include "harness/private_home.hpp"

#include <atomic>
#include <system_error>

#include "common/bridge/store.hpp"
#include "common/now.hpp"
#include "common/registry/registry.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs::test {

std::filesystem::path unique_temp_path(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    const EpochNanos nanos = epoch_nanos();
    const std::string name = std::string(prefix) + "-" + std::to_string(platform::current_pid()) +
                             "-" + to_decimal(nanos.before_epoch ? 0 : nanos.value) + "-" +
                             std::to_string(counter++);
    return platform::system_temp_directory() / name;
}

std::vector<EnvSetting> private_home_environment(const std::filesystem::path& root) {
    return {
        {"VQS_HOME", path_to_utf8(root / "vqs")},
        {"HOME", path_to_utf8(root)},
        {"USERPROFILE", path_to_utf8(root)},
        {"VQS_TRACE", std::nullopt},
    };
}

void apply_env(const EnvSetting& setting) {
    const Status applied = setting.value ? platform::set_env(setting.name, *setting.value)
                                         : platform::unset_env(setting.name);
    if (!applied) {
        throw FatalError("Failed to set environment variable " + setting.name,
                         applied.error().message);
    }
}

PrivateHome::PrivateHome(std::string_view prefix) : root_(unique_temp_path(prefix)) {
    // The temporary directory itself may not exist yet: made with the home.
    std::filesystem::create_directories(home());
    // Owner-only, as the listener makes its own (it would close a looser
    // one and say so on standard error).
    std::filesystem::permissions(home(), std::filesystem::perms::owner_all);
    for (const EnvSetting& setting : private_home_environment(root_)) apply_env(setting);
    apply_env({"VQS_TRAMPOLINE_GUARD", "1"});
}

PrivateHome::~PrivateHome() {
    // This thread's registry lookups and outbox commits may hold a file in
    // it open.
    close_kept_registry_connection();
    close_kept_outbox_connection();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace vqs::test
