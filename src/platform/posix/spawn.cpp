// spawn_and_wait on POSIX: posix_spawn with an explicit environment, only the
// standard streams inherited, then waitpid. replace_program: execv.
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

#include "platform/posix/error.hpp"
#include "platform/posix/spawn_setup.hpp"
#include "platform/process.hpp"

// glibc gained posix_spawn_file_actions_addclosefrom_np in 2.34.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VQS_HAVE_ADDCLOSEFROM 1
#else
#define VQS_HAVE_ADDCLOSEFROM 0
#endif

namespace vqs::platform {
namespace {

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
    posix::SpawnSetup setup;
    if (setup.error() != 0) return posix::failed_call("posix_spawn setup", setup.error());
#if VQS_HAVE_ADDCLOSEFROM
    if (const int err =
            ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
        err != 0) {
        return posix::failed_call("posix_spawn_file_actions_addclosefrom_np", err);
    }
#else
    if (const int err = add_close_actions(*setup.actions()); err != 0) {
        return posix::failed_call("posix_spawn_file_actions_addclose", err);
    }
#endif

    const std::string program = executable.string();
    const posix::CStringArray argv(posix::argv_texts(program, args));
    const posix::CStringArray envp(posix::environment_texts(env));

    // posix_spawn, not posix_spawnp: the path is given and must not be
    // searched on PATH.
    pid_t pid = -1;
    if (const int err = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                      argv.data(), envp.data());
        err != 0) {
        return posix::failed_call("posix_spawn", err);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return posix::failed_call("waitpid", errno);
    }
    return posix::exit_code_of(status).value_or(0);
}

Status replace_program(const std::filesystem::path& executable,
                       const std::vector<std::string>& args) {
    const std::string program = executable.string();
    const posix::CStringArray argv(posix::argv_texts(program, args));
    // execv, not execvp: the path is given and must not be searched on PATH.
    ::execv(program.c_str(), argv.data());
    return posix::from_errno("execv " + program, errno);
}

}  // namespace vqs::platform
