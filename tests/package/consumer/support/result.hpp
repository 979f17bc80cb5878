// The consumer's own result type, in a file named like one in the listener
// library's source tree. The installed <vqs/...> headers must go on using
// their own, whatever the consumer's include path holds.
#pragma once

#include <string>

namespace consumer {

struct Status {
    bool ok = true;
    std::string why;
};

}  // namespace consumer
