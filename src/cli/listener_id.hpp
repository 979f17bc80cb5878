// Listener ids as the command line accepts them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs::cli {

// The longest id: its longest derived file name, the pulse file's lock
// "{id}.json.lock", must fit the usual 255-byte name limit.
inline constexpr std::size_t k_max_listener_id_bytes = 255 - std::string_view(".json.lock").size();

// Succeeds when `id` can name a perch directory, a pulse file and a spool on
// every system the listener runs on. Fails (ErrorKind::invalid_input, the
// message saying why) for: the empty text; "." and ".."; a name that begins
// with ".registry" in any letter case (the agent registry and SQLite's files
// beside it share the wyxery directory with the perches; other names that
// begin with a dot are served); more than
// k_max_listener_id_bytes bytes; a path separator
// ('/' or '\'); a control character (below 0x20, or 0x7F; NUL included);
// a trailing dot or space (Windows drops them, so two ids would share a
// perch); a name Windows reserves for devices (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, any letter case, also with an extension as in "con.txt");
// text that is not valid UTF-8. The library joins ids into paths unchanged,
// so this check is the only guard; it touches nothing.
Status validate_listener_id(std::string_view id);

// `id` in double quotes for error messages: printable ASCII and valid
// non-ASCII UTF-8 as they are, every other byte as \xNN.
std::string quoted_id(std::string_view id);

}  // namespace vqs::cli
