// The bridge in builds without the NATS client.
#include "bridge/bridge.hpp"

#include "platform/console.hpp"

namespace vqs {

bool bridge_available() {
    return false;
}

int run_bridge(const BridgeOptions&) {
    (void)platform::write_stderr(
        "wyx bridge: not available in this build (it was built without the NATS client); "
        "messages for agent@host wait in the outbox until a bridge of this home runs\n");
    return 2;
}

}  // namespace vqs
