// What keeps a running listener to the directories it started with, and
// away from files that are not its user's: the identity of its home and
// perch, compared on every iteration, and the owner check of file drops.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace vqs::detail {

struct Listener;

// The home and the perch as they were when the listener came up: their
// paths and file identities (device and inode; volume and file index on
// Windows).
class HomeWatch {
public:
    // Records both; FatalError when either cannot be examined, or is not a
    // directory of this user's.
    void record(const std::filesystem::path& home, const std::filesystem::path& perch);
    bool recorded() const { return recorded_; }
    // True when both names still lead to the recorded directories (one
    // stat each), or the perch is gone while the home is unchanged.
    bool unchanged() const;
    // Set once a change was found: from then on nothing below the names is
    // touched, not even to clean up.
    bool lost() const { return lost_; }
    void mark_lost() { lost_ = true; }
    const std::filesystem::path& perch() const { return perch_; }

private:
    std::filesystem::path home_;
    std::filesystem::path perch_;
    platform::FileIdentity home_identity_;
    platform::FileIdentity perch_identity_;
    bool recorded_ = false;
    bool lost_ = false;
};

// The loop's check, at the top of every iteration and before the own spool
// is opened by its path: when the home or the perch is no longer the
// directory the listener started with (renamed away, replaced, the home
// removed),
// the listener is lost and ends with FatalError "The vqs home was replaced
// while the listener ran"; its endpoint is then left registered as it is
// and `ready` is not touched, as both now name the new directory's files.
void check_home_unchanged(Listener& l);

// The look at one file drop. A drop counts only when it is a regular file
// of this user's: a link (it could lead to any file) or another user's file
// (anyone may write into a shared working directory) is ignored and
// counted, with one red warning line per kind for the listener's life.
class DropGuard {
public:
    // True when `dropped` is a drop of `kind` to act on; false when nothing
    // is there or it was ignored.
    bool admits(std::string_view id, std::string_view kind, const std::filesystem::path& dropped);
    std::uint64_t ignored() const { return ignored_; }

private:
    std::set<std::string, std::less<>> warned_;
    std::uint64_t ignored_ = 0;
};

}  // namespace vqs::detail
