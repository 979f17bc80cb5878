// Project identity of the working directory, the project history merge
// into info.json, and the local time stamp.
#pragma once

#include <cstdint>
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

// Appends identities not yet present to info.json's "project_history";
// rewrites the file only when something was appended. Never fails.
void record_project_history(std::string_view wyx_id, const std::vector<std::string>& identities);

// "%Y-%m-%d %H:%M:%S" local time, a space, and "PST", "PDT" or "PT".
std::string local_timestamp();

// "PST" for -8 h, "PDT" for -7 h, "PT" otherwise.
std::string_view zone_label(int utc_offset_seconds);

// "%Y-%m-%dT%H:%M:%S%:z" of a moment, e.g. "1970-01-01T00:00:00+00:00".
// Throws FatalError when the system cannot express the moment locally.
std::string format_iso_local(std::int64_t epoch_seconds);

}  // namespace vqs
