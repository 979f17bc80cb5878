// spawn_and_wait on POSIX: posix_spawn with an explicit environment, only the
// standard streams inherited, then waitpid.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

// glibc gained posix_spawn_file_actions_addclosefrom_np in 2.34.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VQS_HAVE_ADDCLOSEFROM 1
#else
#define VQS_HAVE_ADDCLOSEFROM 0
#endif

namespace vqs::platform {
namespace {

Error spawn_error(const char* call, int err) {
    return Error(err == ENOENT   ? ErrorKind::not_found
                 : err == EACCES ? ErrorKind::permission_denied
                                 : ErrorKind::other,
                 std::string(call) + " failed (err=" + std::to_string(err) + ")");
}

// Owns the spawn attribute objects so that every return path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready) ::posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) ::posix_spawnattr_destroy(&attributes);
    }
};

#if !VQS_HAVE_ADDCLOSEFROM
// Without closefrom, close every descriptor above the standard three that
// would survive exec. The project opens everything close-on-exec, so this
// normally adds nothing; it guards against descriptors opened by libraries.
int add_close_actions(posix_spawn_file_actions_t& actions) {
    std::vector<int> open_fds;
    if (DIR* dir = ::opendir("/dev/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) {
                continue;
            }
            open_fds.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
    }
    for (const int fd : open_fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags == -1 || (flags & FD_CLOEXEC) != 0) continue;
        if (const int err = ::posix_spawn_file_actions_addclose(&actions, fd); err != 0) {
            return err;
        }
    }
    return 0;
}
#endif

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    SpawnSetup setup;
    if (const int err = ::posix_spawn_file_actions_init(&setup.actions); err != 0) {
        return spawn_error("posix_spawn_file_actions_init", err);
    }
    setup.actions_ready = true;
#if VQS_HAVE_ADDCLOSEFROM
    if (const int err =
            ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
        err != 0) {
        return spawn_error("posix_spawn_file_actions_addclosefrom_np", err);
    }
#else
    if (const int err = add_close_actions(setup.actions); err != 0) {
        return spawn_error("posix_spawn_file_actions_addclose", err);
    }
#endif

    // exec resets caught signals but keeps the calling thread's signal mask
    // and any ignored disposition (SIGPIPE, commonly). The child starts with
    // neither and installs its own stop handling.
    if (const int err = ::posix_spawnattr_init(&setup.attributes); err != 0) {
        return spawn_error("posix_spawnattr_init", err);
    }
    setup.attributes_ready = true;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes,
                               static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    const std::string program = executable.string();
    std::vector<std::string> env_texts;
    env_texts.reserve(env.size());
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env_texts.size() + 1);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // posix_spawn, not posix_spawnp: the path is given and must not be
    // searched on PATH.
    pid_t pid = -1;
    if (const int err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                      argv.data(), envp.data());
        err != 0) {
        return spawn_error("posix_spawn", err);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return spawn_error("waitpid", errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace vqs::platform
