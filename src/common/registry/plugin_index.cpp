// Finding the installed listener executable through the host application's
// plugin index, and telling whether the running process is that executable.
#include "common/registry/plugin_index.hpp"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/exists.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

constexpr const char* k_plugin_key = "vqs@tarnix";

// USERPROFILE first, HOME only when USERPROFILE is unset or not valid
// Unicode. An empty value is a value: the index path then becomes relative.
std::optional<std::string> index_home_text() {
    if (auto profile = platform::get_env("USERPROFILE")) return profile;
    return platform::get_env("HOME");
}

std::optional<std::filesystem::path> index_path_under(const std::optional<std::string>& home) {
    if (!home) return std::nullopt;
    return path_from_utf8(*home) / ".claude" / "plugins" / "installed_plugins.json";
}

// The first installation's "installPath", or none when the document does not
// have that shape. Nothing else of the host's index is read.
std::optional<std::string> first_install_path(const std::string& text) {
    // Strict parse: the whole text must be one value followed only by
    // whitespace; a syntax error yields a discarded value instead of throwing.
    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto plugins = document.find("plugins");
    if (plugins == document.end() || !plugins->is_object()) return std::nullopt;
    const auto installations = plugins->find(k_plugin_key);
    if (installations == plugins->end() || !installations->is_array() || installations->empty()) {
        return std::nullopt;
    }
    const auto& first = installations->front();
    if (!first.is_object()) return std::nullopt;
    const auto install_path = first.find("installPath");
    if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
    auto path_text = install_path->get<std::string>();
    // A path cannot hold a NUL; cut there it would name another directory.
    if (path_text.find('\0') != std::string::npos) return std::nullopt;
    return path_text;
}

// UTF-8 without a byte-order mark (the parser would skip one silently) and
// without a NUL (the parser stops at one and ignores what follows).
bool is_readable_index(std::string_view text) {
    if (starts_with_utf8_bom(text)) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    return is_valid_utf8(text);
}

}  // namespace

const char* listener_executable_name() {
    static const std::string name = std::string("wyx") + platform::executable_suffix();
    return name.c_str();
}

namespace {

std::optional<std::filesystem::path> index_path() {
    return index_path_under(index_home_text());
}

// The first installation's directory as the index names it; none when the
// index is missing, unreadable or of another shape.
std::optional<std::filesystem::path> read_install_path(const std::filesystem::path& index) {
    auto text = platform::read_file(index);
    if (!text || !is_readable_index(text.value())) return std::nullopt;
    const auto install_path = first_install_path(text.value());
    if (!install_path) return std::nullopt;
    return path_from_utf8(*install_path);
}

std::optional<std::filesystem::path> existing_listener(const std::filesystem::path& install_path) {
    auto executable = install_path / listener_executable_name();
    if (!exists_quietly(executable)) return std::nullopt;
    return executable;
}

std::optional<std::filesystem::path> unless_running(
    std::optional<std::filesystem::path> installed) {
    if (!installed) return std::nullopt;
    const auto running = platform::executable_path();
    if (!running) return std::nullopt;
    if (*installed == running.value()) return std::nullopt;
    // Hand over only to a file known to be another one: when either identity
    // cannot be read there is no handoff (the next iteration asks again).
    const auto installed_identity = platform::file_identity(*installed);
    const auto running_identity = platform::executable_identity();
    if (!installed_identity || !running_identity) return std::nullopt;
    if (installed_identity.value() == running_identity.value()) return std::nullopt;
    return installed;
}

}  // namespace

std::optional<std::filesystem::path> find_installed_listener() {
    const auto index = index_path();
    if (!index) return std::nullopt;
    const auto install_path = read_install_path(*index);
    if (!install_path) return std::nullopt;
    return existing_listener(*install_path);
}

std::optional<std::filesystem::path> handoff_available() {
    return unless_running(find_installed_listener());
}

std::optional<std::filesystem::path> handoff_available(PluginIndexCache& cache) {
    // The variables naming the home are read at every call; the path is
    // built again only when their text changed.
    auto home = index_home_text();
    if (!cache.index || cache.index->home != home) {
        cache.index = PluginIndexCache::IndexPath{home, index_path_under(home)};
    }
    const auto& index = cache.index->path;
    if (!index) return std::nullopt;
    // No index (the usual case where nothing is installed): one failed look,
    // and nothing to remember.
    const auto modified = platform::last_write_time(*index);
    if (!modified) {
        cache.key.reset();
        cache.install_path.reset();
        return std::nullopt;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(*index, ec);
    const PluginIndexCache::Key key{*index, modified->ticks, ec ? 0 : size};
    // Read when anything of the key changed; a read that fails is not
    // remembered, so the next call reads again.
    if (ec || key != cache.key) {
        cache.install_path = read_install_path(*index);
        cache.key = ec ? std::nullopt : std::optional(key);
    }
    if (!cache.install_path) return std::nullopt;
    return unless_running(existing_listener(*cache.install_path));
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) return true;
    const auto identity_a = platform::file_identity(a);
    if (!identity_a) return false;
    const auto identity_b = platform::file_identity(b);
    if (!identity_b) return false;
    return identity_a.value() == identity_b.value();
}

}  // namespace vqs
