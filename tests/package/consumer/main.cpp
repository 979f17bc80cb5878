// Calls the three entry points of the installed library: queues a message
// for an agent that is not listening, plants an alarm for it, then runs its
// listener until the queued message is delivered. The home is VQS_HOME.
// Its own support/result.hpp sits on its include path beside the library's.
#include <cstdio>
#include <string>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include <vqs/result.hpp>
#include <vqs/send.hpp>
#include <vqs/version.hpp>

#include "support/result.hpp"

namespace {

consumer::Status checked(const vqs::Status& status, const char* what) {
    if (status) return {};
    std::fprintf(stderr, "consumer: %s: %s\n", what, status.error().message.c_str());
    return {false, what};
}

}  // namespace

int main() {
    const std::string id = "consumer-agent";
    if (!checked(vqs::send_to_agent(id, "consumer", "hello from a consumer"), "send").ok) return 1;
    if (!checked(vqs::plant_alarm(id, 4102444800, "consumer alarm"), "plant").ok) return 1;

    vqs::PollOptions options;
    options.wyx_id = id;
    options.exit_after_delivery = true;
    options.pulse_after_secs = 30;  // a bound, should delivery never come
    const int status = vqs::run_poll(options);

    const auto planted = vqs::load_pulse_file(vqs::pulse_file_path(id));
    std::printf("consumer: %s, run_poll %d, %zu alarm(s) planted\n", vqs::k_version_text, status,
                planted.records.size());
    return status == 0 && planted.records.size() == 1 ? 0 : 1;
}
