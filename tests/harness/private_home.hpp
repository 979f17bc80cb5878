// Private homes for tests, scenarios and benchmarks: a fresh directory below
// the system temporary directory and the environment that points the library
// at it. Free of GoogleTest, so that benchmarks can use it too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqs::test {

// A path below the system temporary directory that no other call in any
// process has returned: "<prefix>-<pid>-<epoch nanos>-<count>". Not created.
std::filesystem::path unique_temp_path(std::string_view prefix);

// One environment variable to set, or (with no value) to remove.
struct EnvSetting {
    std::string name;
    std::optional<std::string> value;
};

// What isolates the library in `root`: VQS_HOME = <root>/vqs; HOME and
// USERPROFILE = <root> (so no plugin index is found); VQS_TRACE removed.
std::vector<EnvSetting> private_home_environment(const std::filesystem::path& root);

// Applies `setting` for good; throws FatalError when the environment refuses
// it: a run that cannot isolate itself must not go on in the user's own home.
void apply_env(const EnvSetting& setting);

// A private home for a whole program (a benchmark or a scenario): created at
// unique_temp_path(prefix) with its "vqs" directory, and the environment of
// private_home_environment plus VQS_TRAMPOLINE_GUARD=1 (no listener hands
// off). The destructor removes the tree (best effort); the environment keeps
// pointing there.
class PrivateHome {
public:
    explicit PrivateHome(std::string_view prefix);
    ~PrivateHome();
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "vqs"; }

private:
    std::filesystem::path root_;
};

}  // namespace vqs::test
