// posix_spawn's attribute objects, argument arrays and exit statuses, shared
// by every way the POSIX backend starts a child (spawn_and_wait,
// ChildProcess, run_captured).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <utility>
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

// The NULL-terminated array of C strings that posix_spawn takes for argv or
// envp, owning its texts. Neither copied nor moved, so the pointers stay valid.
class CStringArray {
public:
    explicit CStringArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
        pointers_.reserve(texts_.size() + 1);
        for (auto& text : texts_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    CStringArray(const CStringArray&) = delete;
    CStringArray& operator=(const CStringArray&) = delete;

    char* const* data() const { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// A child's argv: the program, then its arguments.
inline std::vector<std::string> argv_texts(std::string program,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> texts;
    texts.reserve(args.size() + 1);
    texts.push_back(std::move(program));
    texts.insert(texts.end(), args.begin(), args.end());
    return texts;
}

// A child's envp: "name=value" for each entry.
inline std::vector<std::string> environment_texts(
    const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> texts;
    texts.reserve(env.size());
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    return texts;
}

// The exit code a reaped child's wait status stands for: its own code, or
// 128 + N after signal N; none for any other status.
inline std::optional<int> exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return std::nullopt;
}

}  // namespace vqs::platform::posix
