// The identity watch over the home and the perch, and the file-drop owner
// check.
#include "wyx/poll/home_watch.hpp"

#include <string>

#include "platform/fs.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/poll/listener.hpp"
#include "wyx/poll/render.hpp"

namespace vqs::detail {
namespace {

constexpr std::string_view k_home_replaced = "The vqs home was replaced while the listener ran";

// The identity of a directory of this user's at `p`, a link of this user's
// to one followed (the home may be one).
platform::FileIdentity own_directory_identity(const std::filesystem::path& p) {
    const auto facts = platform::entry_facts(p);
    if (!facts) throw FatalError(k_home_replaced, facts.error().message);
    if (facts->owner != platform::EntryOwner::self ||
        (facts->kind != platform::EntryKind::directory &&
         facts->kind != platform::EntryKind::link)) {
        throw FatalError(k_home_replaced, path_to_utf8(p) + " is not a directory of this user's");
    }
    if (facts->kind == platform::EntryKind::directory) return facts->identity;
    const auto followed = platform::file_identity(p);
    if (!followed) throw FatalError(k_home_replaced, followed.error().message);
    return followed.value();
}

bool same_identity(const std::filesystem::path& p, const platform::FileIdentity& recorded) {
    const auto now = platform::file_identity(p);
    return now && now.value() == recorded;
}

}  // namespace

void HomeWatch::record(const std::filesystem::path& home, const std::filesystem::path& perch) {
    home_identity_ = own_directory_identity(home);
    perch_identity_ = own_directory_identity(perch);
    home_ = home;
    perch_ = perch;
    recorded_ = true;
}

bool HomeWatch::unchanged() const {
    if (!same_identity(home_, home_identity_)) return false;
    // A perch that is gone from the unchanged home took `ready` with it: the
    // loop's own look at `ready` ends the listener in order.
    const auto perch = platform::file_identity(perch_);
    if (!perch) return perch.error().kind == ErrorKind::not_found;
    return perch.value() == perch_identity_;
}

void check_home_unchanged(Listener& l) {
    if (!l.home_watch.recorded() || l.home_watch.unchanged()) return;
    l.home_watch.mark_lost();
    // The registry and the perch the names now lead to are not this
    // listener's: nothing is unregistered or removed there.
    l.endpoint.closed = true;
    throw FatalError(k_home_replaced, path_to_utf8(l.home_watch.perch()) +
                                          " is no longer the directory the listener started "
                                          "with");
}

bool DropGuard::admits(std::string_view id, std::string_view kind,
                       const std::filesystem::path& dropped) {
    const auto facts = platform::entry_facts(dropped);
    if (!facts || facts->kind == platform::EntryKind::missing) return false;
    if (facts->kind != platform::EntryKind::link && facts->owner == platform::EntryOwner::self) {
        return true;
    }
    ++ignored_;
    if (warned_.insert(std::string(kind)).second) {
        print_warning_line("DROP_IGNORED:" + escape_controls(id) + " " + std::string(kind) +
                           " drop " + escape_controls(path_to_utf8(dropped)) +
                           " is a link or another user's file (ignored; later ones are only "
                           "counted)");
    }
    return false;
}

}  // namespace vqs::detail
