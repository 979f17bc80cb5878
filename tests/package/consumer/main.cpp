// Calls the three entry points of the installed library: queues a message
// for an agent that is not listening, plants an alarm for it, then runs its
// listener until the queued message is delivered. The home is VQS_HOME.
#include <cstdio>
#include <string>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include <vqs/send.hpp>
#include <vqs/version.hpp>

int main() {
    const std::string id = "consumer-agent";
    if (!vqs::send_to_agent(id, "consumer", "hello from a consumer")) return 1;
    if (!vqs::plant_alarm(id, 4102444800, "consumer alarm")) return 1;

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
