// Project identity of the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqs {

// Folder name of the enclosing repository (plus the origin remote's repository
// name when git gives one), or the current folder's name outside a repository.
std::vector<std::string> project_identities();

// The repository name derived from `git remote get-url origin` output, or none.
std::optional<std::string> remote_repository_name(std::string_view git_output);

}  // namespace vqs
