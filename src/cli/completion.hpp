// Shell completion scripts for `wyx completion bash|zsh|fish`, written from
// the commands the program has, so they cannot fall behind it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqs::cli {

struct CompletionOption {
    std::string long_name;   // without "--"; may be empty
    std::string short_name;  // without "-"; may be empty
    std::string about;
    bool takes_value = false;
    bool takes_file = false;  // its value is a path
};

struct CompletionCommand {
    std::string name;
    std::string about;
    std::vector<CompletionOption> options;
    bool takes_id = false;             // its first argument is a listener id
    std::vector<std::string> choices;  // fixed first arguments (help, completion)
};

// The script for `shell` ("bash", "zsh" or "fish"); none for another shell.
// Listener ids are completed from `wyx completion --ids`.
std::optional<std::string> completion_script(std::string_view shell,
                                             const std::vector<CompletionCommand>& commands);

}  // namespace vqs::cli
