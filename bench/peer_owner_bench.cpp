// What the same-user check costs per accepted connection: peer_owner() on
// a freshly accepted loopback connection, beside the floor of the
// connection itself (connect + accept + close) measured in the same run.
//
// Usage: peer_owner_bench [connections]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "platform/net.hpp"
#include "platform/peer_owner.hpp"

namespace {

using namespace std::chrono_literals;
using vqs::bench::Steady;
using vqs::platform::PeerOwner;
using vqs::platform::TcpListener;
using vqs::platform::TcpStream;

// Both vectors get one entry per connection, in the same order; same_user counts the checks that
// named this user.
struct Timings {
    std::vector<double> connection_us;  // connect + accept + close
    std::vector<double> check_us;       // peer_owner on the accepted stream
    int same_user = 0;
};

// The check sits inside the connection's lifetime, so its span is cut out of the floor: with start
// 0, accepted 60, checked 85 and closed 100 us, the check is 25 and the connection 60 + 15 = 75. A
// failed connect or accept ends the whole program.
Timings run(TcpListener& listener, const std::string& address, int count) {
    Timings t;
    t.connection_us.reserve(static_cast<std::size_t>(count));
    t.check_us.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Steady::now();
        // One thread can play both ends because the kernel completes the handshake into the listen
        // backlog before accept() is called.
        auto client = TcpStream::connect(address, 5s);
        auto accepted = listener.accept();
        if (!client || !accepted) {
            std::fprintf(stderr, "connection %d failed\n", i);
            std::exit(1);
        }
        const auto accepted_at = Steady::now();
        // Both ends must still be open here: a closed end has no owner to find.
        const PeerOwner owner = vqs::platform::peer_owner(*accepted);
        const auto checked_at = Steady::now();
        accepted->close();
        client->close();
        const auto closed_at = Steady::now();
        // Counting and storing come after the last clock reading, so they fall in neither figure.
        if (owner == PeerOwner::same_user) ++t.same_user;
        t.check_us.push_back(vqs::bench::micros(checked_at - accepted_at));
        t.connection_us.push_back(
            vqs::bench::micros((accepted_at - start) + (closed_at - checked_at)));
    }
    return t;
}

void print(const char* what, std::vector<double> values) {
    const vqs::bench::Summary s = vqs::bench::summarize(std::move(values));
    std::printf("  %-40s median %8.1f us   p95 %8.1f us\n", what, s.median, s.p95);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    // Port 0 lets the system pick a free port; local_address() then tells which one to connect to.
    auto listener = TcpListener::bind("127.0.0.1:0", 128);
    if (!listener) {
        std::fprintf(stderr, "bind: %s\n", listener.error().message.c_str());
        return 1;
    }
    const std::string address = *listener->local_address();
    (void)run(*listener, address, 100);  // warm-up
    Timings t = run(*listener, address, count);
    std::printf("peer_owner_bench: %d loopback connections\n", count);
    print("floor: connect + accept + close", std::move(t.connection_us));
    print("same-user check (peer_owner)", std::move(t.check_us));
    std::printf("  same user recognised: %d of %d\n", t.same_user, count);
    // A single unrecognised connection fails the run: 1999 of 2000 exits with 1.
    return t.same_user == count ? 0 : 1;
}
