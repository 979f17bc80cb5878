// A spool text through the reply-to split and the EVENT renderer, as the
// listener delivers it: whatever the text, the result is exactly one line
// ending in its only line feed. The split is also checked against its inverse.
//
// The first input byte chooses the sender case: bit 0 set renders the text as
// the listener's own (the alarm form), otherwise as from the reply-to sender.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/spool/spool.hpp"
#include "fuzz_check.hpp"
#include "wyx/poll/render.hpp"

namespace {

constexpr std::string_view k_listener_id = "fuzz-listener";

void check_one_line(const std::string& event) {
    VQS_FUZZ_CHECK(!event.empty());
    VQS_FUZZ_CHECK(event.back() == '\n');
    VQS_FUZZ_CHECK(event.find('\n') == event.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool own = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const vqs::ReplySplit split = vqs::split_reply_to(text);
    const std::string_view sender = own ? k_listener_id : std::string_view(split.reply_to);
    check_one_line(vqs::format_message_event(k_listener_id, sender, split.body));
    check_one_line(vqs::format_message_event(k_listener_id, sender, text));

    // fold_reply_to inverts the split for a sender without a line feed and a
    // body without trailing line feeds (the split strips those).
    if (!split.reply_to.empty() && split.reply_to.find('\n') == std::string::npos) {
        VQS_FUZZ_CHECK(vqs::split_reply_to(vqs::fold_reply_to(split.reply_to, split.body)) ==
                       split);
    }
    return 0;
}
