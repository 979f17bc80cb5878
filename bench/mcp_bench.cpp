// What a `wyx mcp` tool call costs over the library call it makes: each row
// times the library call alone, then the same work as a tools/call request
// line handed to the server's session (parsing, argument checks, the call,
// the result in JSON and its line), in one private home. The difference is
// the server's overhead; the pipe between client and server is not counted.
//
// Usage: mcp_bench [rounds]   (default 500)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <vqs/pulse_file.hpp>
#include <vqs/send.hpp>
#include "bench_support.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "mcp/server.hpp"

namespace {

using vqs::bench::Steady;

// Times `library` and `tool` in alternation, so that both see the same load
// of the machine, and prints their summaries; stops at the first failure.
void row(const char* name, int rounds, const std::function<bool()>& library,
         const std::function<bool()>& tool) {
    std::vector<double> library_micros;
    std::vector<double> tool_micros;
    for (int i = 0; i < rounds; ++i) {
        for (auto* run : {&library, &tool}) {
            const auto start = Steady::now();
            const bool ok = (*run)();
            (run == &library ? library_micros : tool_micros)
                .push_back(vqs::bench::micros(Steady::now() - start));
            if (!ok) {
                std::fprintf(stderr, "mcp_bench: %s failed in round %d\n", name, i);
                std::exit(1);
            }
        }
    }
    const auto lib = vqs::bench::summarize(std::move(library_micros));
    const auto call = vqs::bench::summarize(std::move(tool_micros));
    std::printf(
        "%-14s library p50=%8.1f us p95=%8.1f us | tools/call p50=%8.1f us p95=%8.1f us"
        " | overhead p50=%7.1f us\n",
        name, lib.median, lib.p95, call.median, call.p95, call.median - lib.median);
}

// True when the session answered `line` with a result that is no tool error.
bool answered(vqs::mcp::Session& session, const std::string& line) {
    const auto reply = session.handle(line);
    return reply && reply->find("\"isError\":false") != std::string::npos;
}

std::string call_line(const char* tool, const std::string& arguments) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
           tool + R"(","arguments":)" + arguments + "}}";
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const vqs::bench::PrivateHome home("vqs-mcp-bench");
    const auto wyxery = vqs::wyxery_dir();
    vqs::mcp::Session session({.as = std::string("bench")});

    // Ten alarms and ten undelivered messages to list.
    for (int i = 0; i < 10; ++i) {
        (void)vqs::plant_alarm("bench", 4102444800 + i, "alarm " + std::to_string(i));
        (void)vqs::spool_message("bench", "peer", "message " + std::to_string(i), wyxery);
    }

    row(
        "ping", rounds, [] { return true; },
        [&] { return session.handle(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").has_value(); });
    // Each library call as the `wyx` command makes it, home resolution included.
    row(
        "list_alarms", rounds,
        [] {
            const auto snapshot = vqs::load_pulse_file(vqs::pulse_file_path("bench"));
            return !snapshot.damage && vqs::alarm_handles(snapshot.records).size() == 10;
        },
        [&] { return answered(session, call_line("list_alarms", R"({"agent":"bench"})")); });
    row(
        "peek_messages", rounds,
        [] {
            const auto rows = vqs::peek_undelivered("bench", vqs::wyxery_dir());
            return rows && rows->size() == 10;
        },
        [&] { return answered(session, call_line("peek_messages", "{}")); });
    // To an agent without a listener: the registry lookup, then the spool.
    row(
        "send_message", rounds,
        [] { return vqs::send_message("away", "bench", "benchmark message").ok(); },
        [&] {
            return answered(
                session, call_line("send_message", R"({"to":"away","text":"benchmark message"})"));
        });
    return 0;
}
