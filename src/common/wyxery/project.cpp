// Project identities from the working directory and git.
#include "common/wyxery/project.hpp"

#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "support/exists.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

// The last component of `dir` as text, or none when there is no last
// component (a root) or it is not valid Unicode. Validity is tested by a
// round trip, which works for both native encodings (UTF-8 bytes on POSIX,
// UTF-16 on Windows): the lossy conversion changes exactly the invalid names.
std::optional<std::string> last_component(const std::filesystem::path& dir) {
    const std::filesystem::path name = dir.filename();
    if (name.empty()) return std::nullopt;
    std::string text = path_to_utf8(name);
    if (path_from_utf8(text) != name) return std::nullopt;
    return text;
}

// The nearest directory from `start` upwards that holds a ".git" entry
// (a directory, or a file as in linked worktrees).
std::optional<std::filesystem::path> enclosing_repository(const std::filesystem::path& start) {
    std::filesystem::path dir = start;
    while (true) {
        if (exists_quietly(dir / ".git")) return dir;
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

std::vector<std::string> fallback_identities(const std::filesystem::path& cwd) {
    if (auto name = last_component(cwd)) return {std::move(*name)};
    return {};
}

}  // namespace

std::optional<std::string> remote_repository_name(std::string_view git_output) {
    if (!is_valid_utf8(git_output)) return std::nullopt;
    std::string_view text = trim_unicode_space(git_output);
    if (text.empty()) return std::nullopt;
    if (const auto slash = text.rfind('/'); slash != std::string_view::npos) {
        text.remove_prefix(slash + 1);
    }
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        text.remove_prefix(colon + 1);
    }
    if (text.ends_with(".git")) text.remove_suffix(4);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::vector<std::string> project_identities() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {};

    const auto repository = enclosing_repository(cwd);
    if (!repository) return fallback_identities(cwd);
    auto folder = last_component(*repository);
    if (!folder) return fallback_identities(cwd);

    std::vector<std::string> identities{std::move(*folder)};
    // git runs in the working directory itself, not the repository root; it
    // finds the repository from there as any command typed there would.
    const auto run =
        platform::run_captured("git", {"-C", path_to_utf8(cwd), "remote", "get-url", "origin"});
    if (run && run->exit_code == 0) {
        auto remote = remote_repository_name(run->output);
        if (remote && *remote != identities.front()) identities.push_back(std::move(*remote));
    }
    return identities;
}

}  // namespace vqs
