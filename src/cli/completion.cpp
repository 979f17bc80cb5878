// Completion scripts for bash, zsh and fish.
#include "cli/completion.hpp"

#include <algorithm>

namespace vqs::cli {
namespace {

// The first clause of a help text, short enough for a completion menu.
std::string short_about(std::string_view about) {
    std::size_t end = about.size();
    // Each mark is searched for in the whole text and the earliest hit wins. A mark that is absent
    // yields npos, the largest size_t, so min keeps the current end. "Ask a running listener to
    // stop (creates .stop) and wait ..." is cut at " (" and leaves "Ask a running listener to
    // stop".
    for (const std::string_view stop : {"; ", " (", ": ", ". "}) {
        end = std::min(end, about.find(stop));
    }
    std::string text(about.substr(0, end));
    // A full stop at the very end has no space after it, so ". " above does not find it.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// `text` inside single quotes for sh-like shells.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // is written and a new quote is opened: it's becomes 'it'\''s'. fish reads this form
            // the same way.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The option forms of one command as a single space-separated list, long before short: an option
// with the names quiet and q gives "--quiet -q".
std::string option_words(const CompletionCommand& command) {
    std::string words;
    for (const auto& option : command.options) {
        if (!option.long_name.empty()) words += " --" + option.long_name;
        if (!option.short_name.empty()) words += " -" + option.short_name;
    }
    // Each word was added with a space before it, so the first character goes. The empty case must
    // be kept apart, because substr(1) on an empty string throws.
    return words.empty() ? words : words.substr(1);
}

// The long names of options that take a path, joined by "|" so that the result can stand as the
// pattern of a shell `case` arm: two such names give "--a|--b". The bash and zsh scripts share it,
// and both leave the whole block out when it is empty, as an arm needs a pattern.
std::string file_options(const std::vector<CompletionCommand>& commands) {
    std::string names;
    for (const auto& command : commands) {
        for (const auto& option : command.options) {
            // The commands are looked at together, so a name already collected from an earlier
            // command is not added again.
            if (option.takes_file && names.find("--" + option.long_name) == std::string::npos) {
                names += (names.empty() ? "" : "|") + std::string("--") + option.long_name;
            }
        }
    }
    return names;
}

// The result goes into a bash word list, a zsh array and a fish -a list. All of them split at
// spaces, so no word may contain one.
std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

// Builds one function that branches on the position of the cursor. COMP_CWORD is 1 for the word
// right after wyx, where command names are offered. From 2 on, the command in COMP_WORDS[1]
// decides what is offered.
std::string bash_script(const std::vector<CompletionCommand>& commands) {
    std::vector<std::string> names;
    for (const auto& command : commands) names.push_back(command.name);
    std::string s =
        "# bash completion for wyx; written by `wyx completion bash`.\n"
        "_wyx() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "    if [[ $COMP_CWORD -eq 1 ]]; then\n"
        "        COMPREPLY=($(compgen -W \"" +
        join(names) +
        " --help --version -V\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n";
    const std::string files = file_options(commands);
    if (!files.empty()) {
        // Stands before the per-command part and returns, so after a path option, as in `wyx send
        // bob --file <Tab>`, files are offered and nothing else.
        s += "    case \"$prev\" in\n        " + files +
             ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n    esac\n";
    }
    // The defaults are set before the `case`, so a command that matches no arm, or an arm that
    // sets only opts, leaves id at 0 and choices empty for the tests that follow.
    s += "    local opts=\"\" id=0 choices=\"\"\n    case \"${COMP_WORDS[1]}\" in\n";
    for (const auto& command : commands) {
        s += "        " + command.name + ") opts=\"" + option_words(command) + "\"";
        if (command.takes_id) s += "; id=1";
        if (!command.choices.empty()) s += "; choices=\"" + join(command.choices) + "\"";
        s += " ;;\n";
    }
    // A word that begins with a dash is completed as an option at any position; ids and choices
    // are offered only for the command's first argument. The ids come from running wyx when Tab is
    // pressed, not when the script is written, and its error output is dropped to keep the prompt
    // readable.
    s += "    esac\n"
         "    if [[ \"$cur\" == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "    elif [[ $COMP_CWORD -eq 2 && $id -eq 1 ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$(wyx completion --ids 2>/dev/null)\" -- \"$cur\"))\n"
         "    elif [[ $COMP_CWORD -eq 2 && -n \"$choices\" ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$choices\" -- \"$cur\"))\n"
         "    fi\n"
         "}\n"
         "complete -F _wyx wyx\n";
    return s;
}

// Same plan as the bash script, but CURRENT counts from 1 with wyx itself included. The command is
// therefore word 2 and its first argument word 3, one more than the matching COMP_CWORD.
std::string zsh_script(const std::vector<CompletionCommand>& commands) {
    std::string s =
        "#compdef wyx\n"
        "# zsh completion for wyx; written by `wyx completion zsh`.\n"
        "_wyx() {\n"
        "    local -a commands opts choices\n"
        "    local id=0\n"
        "    commands=(\n";
    for (const auto& command : commands) {
        // _describe takes "name:description" and splits at the first colon. The pair is quoted as
        // a whole because a help text may hold spaces and quotes.
        s += "        " + single_quoted(command.name + ":" + short_about(command.about)) + "\n";
    }
    s += "    )\n"
         "    if (( CURRENT == 2 )); then\n"
         "        _describe 'command' commands\n"
         "        return\n"
         "    fi\n"
         "    case $words[2] in\n";
    for (const auto& command : commands) {
        s += "        " + command.name + ") opts=(" + option_words(command) + ")";
        if (command.takes_id) s += "; id=1";
        if (!command.choices.empty()) s += "; choices=(" + join(command.choices) + ")";
        s += " ;;\n";
    }
    s += "    esac\n";
    const std::string files = file_options(commands);
    if (!files.empty()) {
        s += "    case $words[CURRENT-1] in\n        " + files + ") _files; return ;;\n    esac\n";
    }
    // The (f) flag splits the output at line breaks, so an id with a space in it stays one entry.
    // The test at the end serves both ways of loading: autoloaded from fpath, the file body runs
    // as _wyx itself and must call the function it has just defined; sourced or evaluated, it only
    // registers the function.
    s += "    if [[ $PREFIX == -* ]]; then\n"
         "        compadd -- $opts\n"
         "    elif (( CURRENT == 3 && id == 1 )); then\n"
         "        compadd -- ${(f)\"$(wyx completion --ids 2>/dev/null)\"}\n"
         "    elif (( CURRENT == 3 )); then\n"
         "        compadd -- $choices\n"
         "    fi\n"
         "}\n"
         "if [[ $funcstack[1] == _wyx ]]; then\n"
         "    _wyx \"$@\"\n"
         "else\n"
         "    compdef _wyx wyx\n"
         "fi\n";
    return s;
}

// fish needs no function: each candidate is one `complete` line, with a condition after -n that
// says when it applies. The first line turns file names off for wyx as a whole, so an option that
// takes a path must turn them on again.
std::string fish_script(const std::vector<CompletionCommand>& commands) {
    std::vector<std::string> names;
    for (const auto& command : commands) names.push_back(command.name);
    std::string s =
        "# fish completion for wyx; written by `wyx completion fish`.\n"
        "complete -c wyx -f\n"
        "complete -c wyx -n __fish_use_subcommand -s V -l version -d 'Print the version text'\n";
    for (const auto& command : commands) {
        s += "complete -c wyx -n __fish_use_subcommand -a " + command.name + " -d " +
             single_quoted(short_about(command.about)) + "\n";
    }
    for (const auto& command : commands) {
        // Single quotes keep the condition as text until fish evaluates it at completion time. The
        // name is inserted as it is, so a command name must not contain a quote.
        const std::string when = "'__fish_seen_subcommand_from " + command.name + "'";
        for (const auto& option : command.options) {
            s += "complete -c wyx -n " + when;
            if (!option.short_name.empty()) s += " -s " + option.short_name;
            if (!option.long_name.empty()) s += " -l " + option.long_name;
            // -r says that the option needs an argument, and -F brings file names back in spite of
            // the general -f. A path option gets both, so it is tested before the plain value.
            if (option.takes_file) {
                s += " -r -F";
            } else if (option.takes_value) {
                s += " -r";
            }
            s += " -d " + single_quoted(short_about(option.about)) + "\n";
        }
        // `commandline -opc` gives the words before the cursor. Two of them, wyx and the command,
        // mean that the first argument is being typed; later arguments get no ids or choices.
        const std::string first = "'__fish_seen_subcommand_from " + command.name +
                                  "; and test (count (commandline -opc)) -eq 2'";
        if (command.takes_id) {
            // The substitution is quoted so that fish runs it at each completion instead of once
            // while loading the script.
            s += "complete -c wyx -n " + first + " -a '(wyx completion --ids 2>/dev/null)'\n";
        }
        if (!command.choices.empty()) {
            s += "complete -c wyx -n " + first + " -a " + single_quoted(join(command.choices)) +
                 "\n";
        }
    }
    return s;
}

}  // namespace

// Names are matched exactly, letter case included. An empty `shell`, as when `wyx completion` gets
// no argument, gives none as well, and the caller turns that into a usage error.
std::optional<std::string> completion_script(std::string_view shell,
                                             const std::vector<CompletionCommand>& commands) {
    if (shell == "bash") return bash_script(commands);
    if (shell == "zsh") return zsh_script(commands);
    if (shell == "fish") return fish_script(commands);
    return std::nullopt;
}

}  // namespace vqs::cli
