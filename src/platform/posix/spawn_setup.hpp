// posix_spawn's attribute objects for one start, shared by every way the
// POSIX backend starts a child (spawn_and_wait, ChildProcess, run_captured).
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace vqs::platform::posix {

// Owns the file actions and attributes of one posix_spawn call and destroys
// them on every path out. Every child starts with no blocked signals and the
// default action for the signals this process may catch or ignore: exec keeps
// the calling thread's mask and ignored dispositions (SIGPIPE, commonly), and
// a console stop handler must not leak into a child.
class SpawnSetup {
public:
    SpawnSetup() {
        error_ = ::posix_spawn_file_actions_init(&actions_);
        if (error_ != 0) return;
        actions_ready_ = true;
        error_ = ::posix_spawnattr_init(&attributes_);
        if (error_ != 0) return;
        attributes_ready_ = true;
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(
            &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
    }

    // The errno-style code of a failed initialisation, or 0.
    int error() const { return error_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actions_ready_ = false;
    bool attributes_ready_ = false;
    int error_ = 0;
};

// The NULL-terminated pointer array that posix_spawn takes for argv/envp;
// valid while `texts` lives unchanged.
inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace vqs::platform::posix
