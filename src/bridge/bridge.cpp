// The bridge over the NATS C client: one connection, the outbound loop on
// the calling thread, the inbound loop on a thread of its own. Each loop has
// its own JetStream context and its own connection to the home's store.
#include "bridge/bridge.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bridge/address.hpp"
#include "common/bridge/store.hpp"
#include "common/now.hpp"
#include "common/registry/knock.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t k_nanos_per_second = 1'000'000'000;
// How long the server drops a second publish of the same message id. A
// publish repeated later still reaches the receiving bridge, whose inbound
// record drops it.
constexpr std::int64_t k_duplicate_window = 3600 * k_nanos_per_second;
// Messages for a host whose bridge never comes back are kept this long.
constexpr std::int64_t k_stream_max_age = 7 * 24 * 3600 * k_nanos_per_second;
// Time a received message may take to be handed over before the server
// offers it again: also how long the messages a killed bridge had fetched
// wait before the next bridge gets them. A handover that takes longer (a
// spool locked for long) only has the message offered twice; the received
// record queues it once.
constexpr std::int64_t k_ack_wait = 15 * k_nanos_per_second;
constexpr int k_fetch_batch = 16;
constexpr std::int64_t k_fetch_wait_ms = 1000;
constexpr std::int64_t k_nak_delay_ms = 5000;
// A message its agent's spool refused this many times is kept in the bridge
// store instead (see hold_received), and its spool tried again this often.
constexpr std::uint64_t k_tries_before_hold = 5;
constexpr std::chrono::seconds k_held_retry_period{15};
constexpr std::int64_t k_outbox_batch = 256;
// How often the outbound loop looks for a commit to the outbox: a read of
// the store's shared memory, no system call. Senders knock after their
// commit, so the look only catches a commit whose knock went astray; without
// a place to take knocks the bridge looks often.
constexpr int k_outbox_look_ms = 50;
constexpr int k_outbox_look_unknocked_ms = 2;
// Knocks that may wait to be taken: a burst of senders beyond it waits for
// a moment in connect, never long.
constexpr int k_wake_backlog = 128;
// Presence: announced every 15 seconds, gone 60 seconds after the last.
constexpr auto k_presence_period = 15s;
// Four announcement periods, so a key outlives three missed announcements in a row. It becomes the
// bucket's TTL when open_presence creates the bucket.
constexpr std::int64_t k_presence_ttl = 60 * k_nanos_per_second;

// The one stop signal for both threads. It is handed to register_console_stop, set by the inbound
// thread when an exception ends it, and set by run_bridge before its join. The loops and pause
// poll it; once set it is not cleared here.
std::atomic<bool> g_stop{false};

void say(const std::string& line) {
    (void)platform::write_stderr("bridge: " + line + "\n");
}

// One status line per change: the same text again is not repeated.
class StatusLine {
public:
    void set(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (text == last_) return;
        last_ = text;
        say(text);
    }
    // The next text is said even when it is the last one again.
    void forget() {
        std::lock_guard lock(mutex_);
        last_.clear();
    }

private:
    std::mutex mutex_;
    std::string last_;
};

// The library keeps its last error per thread, so this has to run on the thread whose call failed,
// before another library call replaces the text. The detail is added only when it says more than
// the status's own text.
std::string nats_error(natsStatus status) {
    const char* text = nats_GetLastError(nullptr);
    std::string message = natsStatus_GetText(status);
    if (text != nullptr && *text != '\0' && message != text)
        message += " (" + std::string(text) + ")";
    return message;
}

// `code` stays 0 when the failure did not come from the JetStream server, for example a lost
// connection; then only the client's error is shown.
std::string js_error(natsStatus status, jsErrCode code) {
    std::string message = nats_error(status);
    if (code != 0) message += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
    return message;
}

// Sleeps up to `wait`, ending early at a stop or when `also` is set.
void pause(std::chrono::milliseconds wait, const std::atomic<bool>& also) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!g_stop.load() && !also.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(50ms, wait));
    }
}

// The library's destroy function is a template argument, not a stored pointer, so the deleter has
// no state and each alias below fixes which function frees its handle.
template <typename T, void (*Destroy)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p != nullptr) Destroy(p);
    }
};
using OptionsPtr = std::unique_ptr<natsOptions, Deleter<natsOptions, natsOptions_Destroy>>;
using ConnectionPtr =
    std::unique_ptr<natsConnection, Deleter<natsConnection, natsConnection_Destroy>>;
using JsPtr = std::unique_ptr<jsCtx, Deleter<jsCtx, jsCtx_Destroy>>;
using SubscriptionPtr =
    std::unique_ptr<natsSubscription, Deleter<natsSubscription, natsSubscription_Destroy>>;
using MsgPtr = std::unique_ptr<natsMsg, Deleter<natsMsg, natsMsg_Destroy>>;
using KvPtr = std::unique_ptr<kvStore, Deleter<kvStore, kvStore_Destroy>>;
using EntryPtr = std::unique_ptr<kvEntry, Deleter<kvEntry, kvEntry_Destroy>>;

// The host part of every URL of a comma-separated list; all must be on
// this machine for a connection without credentials.
bool loopback_only(std::string_view urls) {
    while (!urls.empty()) {
        const auto comma = urls.find(',');
        std::string_view url = trim_unicode_space(urls.substr(0, comma));
        urls = comma == std::string_view::npos ? std::string_view{} : urls.substr(comma + 1);
        if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
            url = url.substr(scheme + 3);
        }
        // The last '@' ends the user part, so a password that itself holds an '@' is cut off whole
        // and not read as part of the host.
        if (const auto at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
        std::string_view host;
        if (url.starts_with('[')) {
            // For "[::1]:4222" the bracket closes at index 4, so 3 characters from index 1 give
            // "::1". Without a closing bracket the length is 0, and the empty host counts as not
            // loopback.
            host = url.substr(1, url.find(']') == std::string_view::npos ? 0 : url.find(']') - 1);
        } else {
            host = url.substr(0, url.find_first_of(":/"));
        }
        const bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
        if (!loopback) return false;
    }
    return true;
}

bool url_has_user(std::string_view urls) {
    const auto scheme = urls.find("://");
    const auto rest = scheme == std::string_view::npos ? urls : urls.substr(scheme + 3);
    const auto at = rest.find('@');
    return at != std::string_view::npos && at < rest.find('/');
}

// The first line of a file, without its line end.
Result<std::string> first_line(const std::string& file) {
    // Only the line end is cut: spaces stay, since they may belong to the password. A file that
    // begins with an empty line fails, even if text follows further down.
    auto text = platform::read_file(path_from_utf8(file));
    if (!text) return text.error();
    std::string line = text->substr(0, text->find_first_of("\r\n"));
    if (line.empty())
        return Error(ErrorKind::invalid_data, file + " holds no text on its first line");
    return line;
}

// The public key in an nkey file: the line of 56 characters that begins
// with 'U' (the file holds the seed, "SU...", and may hold the public key).
Result<std::string> nkey_public_key(const std::string& file) {
    auto text = platform::read_file(path_from_utf8(file));
    if (!text) return text.error();
    std::string_view rest = *text;
    // Goes line by line. A CR LF pair yields an empty line between its two characters, which fails
    // the length test and is passed over. The seed cannot be taken for the key: it begins with
    // 'S'.
    while (!rest.empty()) {
        const auto end = rest.find_first_of("\r\n");
        const std::string_view line = trim_unicode_space(rest.substr(0, end));
        if (line.size() == 56 && line.front() == 'U') return std::string(line);
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 1);
    }
    return Error(ErrorKind::invalid_data,
                 file + " holds no user public key (a line of 56 characters beginning with U)");
}

// make_options sets this as the connection's inbox prefix. It is fixed by the host name, so
// permissions on a server can be written against it; changing its form would need those
// permissions changed too.
std::string inbox_prefix(const std::string& host) {
    return "_VQS_INBOX." + host;
}

// What settle has checked and filled in. The host name is known to pass is_host_name here, which
// the subjects, the consumer name and the inbox prefix are built on.
struct Settings {
    std::string url;
    std::string host;
};

// Turns the command-line options into client options, owned by `opts` from the moment they exist
// so that each early return frees them. Every failure of a setter or a credentials file comes back
// as invalid_input, and run_bridge ends with status 2 before it opens the store or connects.
Result<OptionsPtr> make_options(const BridgeOptions& options, const Settings& settings) {
    natsOptions* raw = nullptr;
    if (natsOptions_Create(&raw) != NATS_OK) return Error("cannot create the NATS options");
    OptionsPtr opts(raw);
    // Builds the error text at once, while the library's last error still belongs to the setter
    // that failed.
    auto check = [](natsStatus s, const char* what) -> Status {
        if (s == NATS_OK) return {};
        return Error(ErrorKind::invalid_input, std::string(what) + ": " + nats_error(s));
    };
    const std::string name = "wyx bridge " + settings.host;
    // Replies (publish acknowledgements, fetched messages, the bucket's
    // listing) come to subjects of this host alone, so that a server can
    // let each host's user read only its own.
    const std::string inbox = inbox_prefix(settings.host);
    // All the setters in the list run before the loop looks at the first result; the first failure
    // in list order is the one reported. The reconnect settings (no limit on attempts, 500 ms
    // apart) serve a connection that was once made. The first connect is repeated by run_bridge
    // itself.
    for (const Status& s : {
             check(natsOptions_SetURL(raw, settings.url.c_str()), "the server URL"),
             check(natsOptions_SetName(raw, name.c_str()), "the connection name"),
             check(natsOptions_SetCustomInboxPrefix(raw, inbox.c_str()), "the inbox prefix"),
             check(natsOptions_SetTimeout(raw, 2000), "the connect timeout"),
             check(natsOptions_SetAllowReconnect(raw, true), "reconnecting"),
             check(natsOptions_SetMaxReconnect(raw, -1), "reconnecting"),
             check(natsOptions_SetReconnectWait(raw, 500), "reconnecting"),
             check(natsOptions_SetPingInterval(raw, 5000), "the ping interval"),
             check(natsOptions_SetMaxPingsOut(raw, 2), "the ping interval"),
         }) {
        if (!s) return s.error();
    }
    // settle lets at most one of --creds, --nkey and --user through, so at most one of these three
    // blocks runs. The null second file name tells the library that the one file holds both the
    // user's JWT and its seed.
    if (options.creds_file) {
        if (auto s = check(
                natsOptions_SetUserCredentialsFromFiles(raw, options.creds_file->c_str(), nullptr),
                "--creds");
            !s) {
            return s.error();
        }
    }
    if (options.nkey_file) {
        auto key = nkey_public_key(*options.nkey_file);
        if (!key) return Error(ErrorKind::invalid_input, "--nkey: " + key.error().message);
        // The library is given the public key and the name of the seed file, not the seed: it
        // signs the server's challenge from that file, so the file has to stay readable for later
        // reconnects.
        if (auto s =
                check(natsOptions_SetNKeyFromSeed(raw, key->c_str(), options.nkey_file->c_str()),
                      "--nkey");
            !s) {
            return s.error();
        }
    }
    if (options.user) {
        // Without --password-file the user is sent with an empty password.
        std::string password;
        if (options.password_file) {
            auto line = first_line(*options.password_file);
            if (!line)
                return Error(ErrorKind::invalid_input, "--password-file: " + line.error().message);
            password = std::move(*line);
        }
        if (auto s = check(natsOptions_SetUserInfo(raw, options.user->c_str(), password.c_str()),
                           "--user");
            !s) {
            return s.error();
        }
    }
    if (options.tls_ca) {
        if (auto s = check(natsOptions_LoadCATrustedCertificates(raw, options.tls_ca->c_str()),
                           "--tls-ca");
            !s) {
            return s.error();
        }
        // A CA file also makes TLS required, so a server that offers none is refused and the
        // connection does not fall back to plain text.
        if (auto s = check(natsOptions_SetSecure(raw, true), "--tls-ca"); !s) return s.error();
    }
    return opts;
}

// ---- the stream, the consumer and the bucket ----

Status ensure_stream(jsCtx* js) {
    // Looks the stream up before creating it, so calling this again is cheap and harmless;
    // publish_outbox's failures lead back here. An existing stream is taken as it is: a change to
    // the settings below reaches only streams created afterwards.
    jsStreamInfo* info = nullptr;
    jsErrCode code{};
    const std::string name(k_stream_name);
    natsStatus s = js_GetStreamInfo(&info, js, name.c_str(), nullptr, &code);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(info);
        return {};
    }
    // Only a definite "not found" leads to creation. A timeout or a refused permission says
    // nothing about whether the stream exists.
    if (s != NATS_NOT_FOUND) return Error("cannot look up the stream: " + js_error(s, code));
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"vqs.>"};
    cfg.Name = name.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    // Under work-queue retention a message leaves the stream once its consumer acknowledges it.
    // The server then allows no two consumers with overlapping filters, which holds because each
    // host's consumer filters on its own host token.
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Duplicates = k_duplicate_window;
    cfg.MaxAge = k_stream_max_age;
    s = js_AddStream(&info, js, &cfg, nullptr, &code);
    if (s == NATS_OK) {
        jsStreamInfo_Destroy(info);
        return {};
    }
    // Another bridge made it in between.
    if (js_GetStreamInfo(&info, js, name.c_str(), nullptr, &code) == NATS_OK) {
        jsStreamInfo_Destroy(info);
        return {};
    }
    return Error("cannot create the stream: " + js_error(s, code));
}

// The name depends on the host alone, so a restarted bridge finds the same durable consumer and
// carries on where it left off. Two bridges running under one host name would share it and split
// the messages between them.
std::string durable_name(const std::string& host) {
    return "vqs-" + host;
}

// For the host "laptop" this is "vqs.laptop.>", which matches "vqs.laptop.desk.<agent>" from any
// origin. It has to agree with subject_for, which puts the destination host in the second token.
std::string inbound_filter(const std::string& host) {
    return "vqs." + host + ".>";
}

// Needs the stream, so inbound_loop calls ensure_stream first. As there, a consumer that exists
// keeps its settings.
Status ensure_consumer(jsCtx* js, const std::string& host) {
    const std::string stream(k_stream_name);
    const std::string durable = durable_name(host);
    const std::string filter = inbound_filter(host);
    jsConsumerInfo* info = nullptr;
    jsErrCode code{};
    natsStatus s = js_GetConsumerInfo(&info, js, stream.c_str(), durable.c_str(), nullptr, &code);
    if (s == NATS_OK) {
        jsConsumerInfo_Destroy(info);
        return {};
    }
    if (s != NATS_NOT_FOUND) return Error("cannot look up the consumer: " + js_error(s, code));
    jsConsumerConfig cfg;
    jsConsumerConfig_Init(&cfg);
    cfg.Durable = durable.c_str();
    cfg.FilterSubject = filter.c_str();
    // Each message needs its own answer, which handle gives as an ack, a delayed negative ack or a
    // termination. With no limit on deliveries (-1), a message that cannot be queued comes back
    // until it can or until the stream's maximum age removes it.
    cfg.AckPolicy = js_AckExplicit;
    cfg.AckWait = k_ack_wait;
    cfg.MaxDeliver = -1;
    cfg.MaxAckPending = 1000;
    // A work-queue stream accepts only consumers that deliver everything. It also means that
    // messages sent before this host's bridge first ran are received.
    cfg.DeliverPolicy = js_DeliverAll;
    s = js_AddConsumer(&info, js, stream.c_str(), &cfg, nullptr, &code);
    if (s == NATS_OK) {
        jsConsumerInfo_Destroy(info);
        return {};
    }
    return Error("cannot create the consumer: " + js_error(s, code));
}

// Looks up, creates, then looks up again, because a bridge on another host may create the shared
// bucket between the first two steps. The error reported is that of the creation. The TTL and the
// history of one value per key apply only when this call creates the bucket.
Result<KvPtr> open_presence(jsCtx* js) {
    const std::string bucket(k_presence_bucket);
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, js, bucket.c_str());
    if (s == NATS_OK) return KvPtr(kv);
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket.c_str();
    cfg.History = 1;
    cfg.TTL = k_presence_ttl;
    s = js_CreateKeyValue(&kv, js, &cfg);
    if (s == NATS_OK) return KvPtr(kv);
    if (js_KeyValue(&kv, js, bucket.c_str()) == NATS_OK) return KvPtr(kv);
    return Error("cannot open the presence bucket: " + nats_error(s));
}

Result<JsPtr> jet_stream(natsConnection* nc) {
    jsOptions opts;
    jsOptions_Init(&opts);
    // Milliseconds a JetStream request on this context waits for the server's answer. A publish
    // without an acknowledgement fails after this time, and its row stays in the outbox.
    opts.Wait = 5000;
    jsCtx* js = nullptr;
    if (natsStatus s = natsConnection_JetStream(&js, nc, &opts); s != NATS_OK) {
        return Error("cannot use JetStream: " + nats_error(s));
    }
    return JsPtr(js);
}

// ---- outbound ----

std::string subject_for(const OutboxRow& row, const std::string& own_host) {
    // A row for agent "a" on "laptop", sent from "desk", goes to "vqs.laptop.desk." followed by
    // subject_token("a"). The receiving side reads the origin from the third token and requires
    // exactly four, so the token made from the agent must not contain a dot.
    return "vqs." + row.to.host + "." + own_host + "." + subject_token(row.to.agent);
}

// Publishes every waiting row, oldest first; each row goes once the server
// acknowledged it. Stops at the first failure (the rows wait). A row larger
// than the server takes (`max_payload`, when known) could never go and
// would keep every row behind it waiting: it is held aside in the store,
// whole, and named on standard error.
Status publish_outbox(jsCtx* js, sqlite::Database& db, const std::string& instance,
                      const std::string& own_host, std::int64_t max_payload,
                      std::int64_t& published) {
    while (!g_stop.load()) {
        auto rows = list_outbox(db, k_outbox_batch);
        if (!rows) return Error("cannot read the outbox: " + rows.error().message);
        if (rows->empty()) return {};
        for (const OutboxRow& row : *rows) {
            if (g_stop.load()) return {};
            const std::string subject = subject_for(row, own_host);
            const std::string data = outbox_payload(row);
            if (max_payload > 0 && publish_size(data.size()) > max_payload) {
                if (auto held = hold_outbox_row(db, row.id); !held) {
                    return Error("cannot set aside a message too large for the server: " +
                                 held.error().message);
                }
                say("a message from " + escape_controls(row.from_id) + " to " +
                    escape_controls(address_text(row.to)) + " takes " +
                    std::to_string(publish_size(data.size())) +
                    " bytes, more than the server takes (" + std::to_string(max_payload) +
                    "); it is kept aside in the bridge store (wyx held " +
                    escape_controls(address_text(row.to)) + ") and the messages behind it go on");
                continue;
            }
            const std::string id = publish_message_id(instance, row);
            jsPubOptions pub;
            jsPubOptions_Init(&pub);
            pub.MsgId = id.c_str();
            pub.ExpectStream = k_stream_name.data();
            jsPubAck* ack = nullptr;
            jsErrCode code{};
            const natsStatus s = js_Publish(&ack, js, subject.c_str(), data.data(),
                                            static_cast<int>(data.size()), &pub, &code);
            if (s != NATS_OK) return Error("publish failed: " + js_error(s, code));
            jsPubAck_Destroy(ack);
            if (auto removed = remove_outbox_row(db, row.id); !removed) {
                // Published but still listed: published again later under the
                // same id, which the server or the receiving bridge drops.
                return Error("cannot remove a published row from the outbox: " +
                             removed.error().message);
            }
            ++published;
        }
    }
    return {};
}

// Takes every knock that waits: each one only says "look".
void take_knocks(platform::TcpListener& wake) {
    for (int taken = 0; taken < k_wake_backlog; ++taken) {
        auto stream = wake.try_accept();
        if (!stream || !*stream) break;
    }
}

// Until a sender knocks or `wait` has passed.
void wait_for_knock(platform::TcpListener* wake, std::chrono::milliseconds wait) {
    if (wake != nullptr) {
        if (const auto knocked = wake->wait_readable(static_cast<int>(wait.count())); knocked) {
            if (*knocked) take_knocks(*wake);
            return;
        }
        // The wait itself failed: sleep instead.
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        wait, std::chrono::milliseconds(k_outbox_look_unknocked_ms)));
}

// pause() for the outbound loop: knocks are taken meanwhile, so that senders
// never find the queue full and wait in connect.
void pause_taking_knocks(platform::TcpListener* wake, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!g_stop.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        wait_for_knock(wake, std::min<std::chrono::milliseconds>(left, 50ms));
    }
}

// ---- inbound ----

struct Inbound {
    const BridgeOptions* options = nullptr;
    std::string host;
    natsConnection* nc = nullptr;
    // Set to end the loop on this connection (the connection is made again),
    // beside g_stop, which ends the bridge.
    std::atomic<bool> stop{false};
    StatusLine status;
    std::atomic<std::int64_t> delivered{0};
    ReceivedQueue received{wyxery_dir()};
    // This thread's own connection to the bridge store, for messages kept
    // there (opened when first needed; its commits wait for the disk).
    std::optional<sqlite::Database> store;
};

// What the server says of a message it offers: how often it has offered it
// so far (1: this is the first) and its place in the stream.
struct Offer {
    std::uint64_t deliveries = 0;
    std::uint64_t stream_seq = 0;
};
Offer offer_of(natsMsg* msg) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return {};
    const Offer offer{meta->NumDelivered, meta->Sequence.Stream};
    jsMsgMetaData_Destroy(meta);
    return offer;
}

// Keeps a message in the bridge store; true once that is committed.
bool keep_in_store(Inbound& in, const std::string& agent, const ReceivedMessage& message,
                   std::uint64_t stream_seq) {
    if (!in.store) {
        auto opened = open_bridge_store(bridge_dir());
        if (!opened) return false;
        in.store = std::move(*opened);
    }
    if (hold_received(*in.store, agent, message, static_cast<std::int64_t>(stream_seq),
                      now_secs())) {
        return true;
    }
    in.store.reset();
    return false;
}

std::optional<std::string> header(natsMsg* msg, const char* key) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return std::nullopt;
    return std::string(value);
}

// The origin host: the subject's third token, "vqs.<to>.<from>.<agent>".
std::optional<std::string> origin_host(std::string_view subject) {
    // "vqs.laptop.desk.a" splits into four tokens, and the third, "desk", is the origin. Another
    // count, or a third token that is no host name, gives nullopt, and handle then drops the
    // message.
    std::vector<std::string_view> tokens;
    while (true) {
        const auto dot = subject.find('.');
        tokens.push_back(subject.substr(0, dot));
        if (dot == std::string_view::npos) break;
        subject = subject.substr(dot + 1);
    }
    if (tokens.size() != 4 || !is_host_name(tokens[2])) return std::nullopt;
    return std::string(tokens[2]);
}

// A received message as it will be queued; none (after it was terminated
// and named) when it can never be delivered.
std::optional<std::pair<std::string, ReceivedMessage>> readable_message(Inbound& in, natsMsg* msg) {
    const std::string subject = natsMsg_GetSubject(msg);
    const std::string data(natsMsg_GetData(msg),
                           static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const auto id = header(msg, "Nats-Msg-Id");
    const auto origin = origin_host(subject);
    nlohmann::json payload = nlohmann::json::parse(data, nullptr, false);
    const bool readable = origin && payload.is_object() && payload["to"].is_string() &&
                          payload["from"].is_string() && payload["body"].is_string();
    std::string to = readable ? payload["to"].get<std::string>() : std::string();
    std::string body = readable ? payload["body"].get<std::string>() : std::string();
    std::string from = readable ? payload["from"].get<std::string>() : std::string();
    std::string refusal;
    if (!readable) {
        refusal = "not a message of this system";
    } else if (Status accepted = in.options->accept_agent_id(to); !accepted) {
        refusal = "no agent id: " + accepted.error().message;
    } else if (!is_valid_utf8(body) || !is_valid_utf8(from)) {
        refusal = "text that is not UTF-8";
    }
    if (!refusal.empty()) {
        // It can never be delivered; offering it again forever helps nobody.
        say("dropped a message on " + escape_controls(subject) + ": " + refusal);
        (void)natsMsg_Term(msg, nullptr);
        return std::nullopt;
    }
    // The sender is shown as of the host whose subject carried the message,
    // the one the server let publish it: a payload that names another host
    // ("dave@build" from laptop) becomes "dave@build@laptop", never a claim.
    // An empty sender too ("@laptop"): without one, the body's own first
    // line would be taken for its sender.
    from += "@" + *origin;
    // A body that is itself one EVENT line would reach the agent as it
    // stands, with a sender and a kind of its own choosing. From another
    // host it is the text it is: after a line break (line breaks at its end
    // are dropped), the listener shows it escaped, inside a message from
    // its real sender.
    if (is_pass_through(body)) body.insert(0, 1, '\n');
    return std::pair{std::move(to),
                     ReceivedMessage{id.value_or(std::string()), std::move(from), std::move(body)}};
}

// What became of one fetched batch. The messages for one agent are queued
// with their ids in one commit: a crash before it leaves them to be offered
// again, one after it finds the ids and queues nothing. Then the listener is
// knocked on, once, and prints while the commit goes to the disk; only once
// the spool holds them for good does the server forget them. A failure
// offers that agent's messages again a little later.
void handle_batch(Inbound& in, const natsMsgList& list) {
    struct ForAgent {
        std::string agent;
        std::vector<natsMsg*> msgs;
        std::vector<ReceivedMessage> messages;
    };
    std::vector<ForAgent> batches;
    for (int i = 0; i < list.Count; ++i) {
        auto message = readable_message(in, list.Msgs[i]);
        if (!message) continue;
        auto batch = std::find_if(batches.begin(), batches.end(),
                                  [&](const ForAgent& b) { return b.agent == message->first; });
        if (batch == batches.end()) batch = batches.insert(batches.end(), {message->first, {}, {}});
        batch->msgs.push_back(list.Msgs[i]);
        batch->messages.push_back(std::move(message->second));
    }
    // Offered again a little later; but one offered often enough already is
    // kept in the bridge store and acknowledged, so that it holds up none of
    // the messages behind it (the server hands out only so many at a time).
    const auto offer_again = [&in](const ForAgent& batch) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < batch.msgs.size(); ++i) {
            natsMsg* msg = batch.msgs[i];
            const Offer offer = offer_of(msg);
            if (offer.deliveries >= k_tries_before_hold &&
                keep_in_store(in, batch.agent, batch.messages[i], offer.stream_seq)) {
                (void)natsMsg_Ack(msg, nullptr);
                ++kept;
                continue;
            }
            (void)natsMsg_NakWithDelay(msg, k_nak_delay_ms, nullptr);
        }
        if (kept > 0) {
            say(std::to_string(kept) + " message(s) for " + escape_controls(batch.agent) +
                " kept in the bridge store (table inbound_held) after " +
                std::to_string(k_tries_before_hold) + " tries; its spool is tried again every " +
                std::to_string(k_held_retry_period.count()) + " s");
        }
    };
    std::vector<const ForAgent*> queued;
    for (const ForAgent& batch : batches) {
        const auto fresh = in.received.queue(batch.agent, batch.messages, now_secs());
        if (!fresh) {
            in.status.set("cannot queue for " + escape_controls(batch.agent) + ": " +
                          fresh.error().message + "; the message is offered again");
            offer_again(batch);
            continue;
        }
        const auto count = std::count(fresh->begin(), fresh->end(), true);
        in.delivered += count;
        // The listener looks at the spool now rather than at the end of its
        // wait.
        if (count > 0) (void)knock_agent(batch.agent, wyxery_dir());
        queued.push_back(&batch);
    }
    for (const ForAgent* batch : queued) {
        if (Status synced = in.received.sync(batch->agent); !synced) {
            in.status.set("cannot sync the spool of " + escape_controls(batch->agent) + ": " +
                          synced.error().message + "; the message is offered again");
            offer_again(*batch);
            continue;
        }
        for (natsMsg* msg : batch->msgs) (void)natsMsg_Ack(msg, nullptr);
    }
}

void inbound_loop(Inbound& in) {
    JsPtr js;
    SubscriptionPtr sub;
    int failures = 0;
    while (!g_stop.load() && !in.stop.load()) {
        if (natsConnection_Status(in.nc) != NATS_CONN_STATUS_CONNECTED) {
            pause(200ms, in.stop);
            continue;
        }
        if (!sub) {
            auto made = jet_stream(in.nc);
            Status ready = made ? ensure_stream(made->get()) : Status(made.error());
            if (ready) ready = ensure_consumer(made->get(), in.host);
            if (ready) {
                jsSubOptions so;
                jsSubOptions_Init(&so);
                const std::string stream(k_stream_name);
                const std::string durable = durable_name(in.host);
                so.Stream = stream.c_str();
                so.Consumer = durable.c_str();
                natsSubscription* raw = nullptr;
                jsErrCode code{};
                const std::string filter = inbound_filter(in.host);
                const natsStatus s = js_PullSubscribe(&raw, made->get(), filter.c_str(),
                                                      durable.c_str(), nullptr, &so, &code);
                if (s == NATS_OK) {
                    js = std::move(*made);
                    sub.reset(raw);
                } else {
                    ready = Error("cannot subscribe: " + js_error(s, code));
                }
            }
            if (!ready) {
                in.status.set("inbound not ready: " + ready.error().message);
                pause(1000ms, in.stop);
                continue;
            }
            in.status.set("receiving messages for " + in.host);
        }
        natsMsgList list{};
        const natsStatus s =
            natsSubscription_Fetch(&list, sub.get(), k_fetch_batch, k_fetch_wait_ms, nullptr);
        if (s == NATS_TIMEOUT) {
            failures = 0;
            continue;
        }
        if (s != NATS_OK) {
            natsMsgList_Destroy(&list);
            // Once in a while after a reconnect; a consumer gone away is made
            // again after a few in a row.
            if (++failures >= 5) {
                in.status.set("receiving failed: " + nats_error(s) + "; subscribing again");
                sub.reset();
                js.reset();
                failures = 0;
            }
            pause(200ms, in.stop);
            continue;
        }
        failures = 0;
        if (!g_stop.load() && !in.stop.load()) {
            handle_batch(in, list);
        } else {
            // A stop came during the fetch: handed back, so that the next
            // bridge gets them at once rather than after the ack wait.
            for (int i = 0; i < list.Count; ++i) (void)natsMsg_Nak(list.Msgs[i], nullptr);
        }
        natsMsgList_Destroy(&list);
    }
}

// The inbound loop on a thread of its own, on `nc` until stop_inbound. An
// exception in it stops the bridge.
std::thread start_inbound(Inbound& in, natsConnection* nc) {
    in.nc = nc;
    in.stop.store(false);
    in.status.forget();  // the new connection's state is said again
    return std::thread([&in] {
        try {
            inbound_loop(in);
        } catch (const std::exception& error) {
            say(std::string("inbound stopped: ") + error.what());
            g_stop.store(true);
        }
    });
}

// Ends the inbound loop and waits for it: its subscription and JetStream
// context are gone, the connection may go.
void stop_inbound(Inbound& in, std::thread& thread) {
    in.stop.store(true);
    if (thread.joinable()) thread.join();
    in.nc = nullptr;
}

// Messages kept in the store because their agent's spool refused them: the
// oldest of each agent is tried again, and once one goes, the rest of that
// agent's follow. Each goes with its id, so one already queued is not
// queued twice; it leaves the store once its spool holds it for good.
void retry_held(sqlite::Database& store, StatusLine& line) {
    constexpr std::int64_t k_agents_per_pass = 64;
    constexpr std::int64_t k_rows_per_agent = 256;
    auto heads = oldest_held_per_agent(store, k_agents_per_pass);
    if (!heads) {
        line.set("cannot read the messages kept in the bridge store: " + heads.error().message);
        return;
    }
    const auto deliver = [&store](const HeldReceived& row) {
        const ReceivedMessage& m = row.message;
        auto queued =
            queue_received(row.agent, wyxery_dir(), m.message_id, m.from_id, m.body, now_secs());
        if (!queued) return false;
        if (*queued) (void)knock_agent(row.agent, wyxery_dir());
        (void)remove_held_received(store, row.id);
        return true;
    };
    for (const HeldReceived& head : *heads) {
        if (!deliver(head)) continue;
        say("a message kept for " + escape_controls(head.agent) + " went to its spool");
        auto rest = list_held_received(store, head.agent, k_rows_per_agent);
        if (!rest) continue;
        for (const HeldReceived& row : *rest) {
            if (!deliver(row)) break;
        }
    }
}

// ---- presence ----

void announce(kvStore* kv, sqlite::Database& db, const std::string& host,
              std::set<std::string>& announced, StatusLine& status) {
    const std::int64_t now = now_secs();
    std::set<std::string> keys;
    if (auto rows = list_agents(wyxery_dir()); rows) {
        for (const AgentRow& row : *rows) {
            if (!row.pid || !platform::process_alive(*row.pid)) continue;
            const std::string key = host + "." + subject_token(row.id);
            const std::string value =
                nlohmann::json{{"host", host}, {"agent", row.id}, {"seen_at", now}}.dump();
            if (kvStore_Put(nullptr, kv, key.c_str(), value.data(),
                            static_cast<int>(value.size())) == NATS_OK) {
                keys.insert(key);
            }
        }
    }
    for (const auto& gone : announced) {
        if (!keys.contains(gone)) (void)kvStore_Delete(kv, gone.c_str());
    }
    announced = std::move(keys);

    Presence presence{host, now, {}};
    kvKeysList list{};
    const natsStatus s = kvStore_Keys(&list, kv, nullptr);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
        status.set("cannot read presence: " + nats_error(s));
        return;
    }
    for (int i = 0; i < list.Count; ++i) {
        kvEntry* raw = nullptr;
        if (kvStore_Get(&raw, kv, list.Keys[i]) != NATS_OK) continue;
        EntryPtr entry(raw);
        const auto* bytes = static_cast<const char*>(kvEntry_Value(raw));
        const nlohmann::json value = nlohmann::json::parse(
            std::string(bytes, static_cast<std::size_t>(kvEntry_ValueLen(raw))), nullptr, false);
        if (!value.is_object() || !value["host"].is_string() || !value["agent"].is_string() ||
            !value["seen_at"].is_number_integer()) {
            continue;
        }
        // Each host may write only keys of its own ("<host>.<agent>"): a value
        // that names another host than its key is nobody's to believe.
        const std::string_view key = list.Keys[i];
        if (key.substr(0, key.find('.')) != value["host"].get<std::string>()) continue;
        presence.rows.push_back({value["host"].get<std::string>(),
                                 value["agent"].get<std::string>(),
                                 value["seen_at"].get<std::int64_t>()});
    }
    if (s == NATS_OK) kvKeysList_Destroy(&list);
    if (auto stored = store_presence(db, presence); !stored) {
        status.set("cannot store presence: " + stored.error().message);
    }
}

// The text also serves as the key for StatusLine's suppression: the three states of a lost
// connection share one sentence, so moving between them prints nothing new.
std::string connection_state(natsConnStatus s) {
    switch (s) {
        case NATS_CONN_STATUS_CONNECTED:
            return "connected";
        case NATS_CONN_STATUS_RECONNECTING:
        case NATS_CONN_STATUS_DISCONNECTED:
        case NATS_CONN_STATUS_CONNECTING:
            return "disconnected; reconnecting (outgoing messages wait in the outbox)";
        default:
            return "connection closed";
    }
}

// Checks everything that can be judged without the network or a file, so a wrong command line ends
// with status 2 before anything is opened.
Result<Settings> settle(const BridgeOptions& options) {
    Settings settings;
    settings.url = options.nats_url;
    if (settings.url.empty()) return Error(ErrorKind::invalid_input, "--nats names no server");
    if (options.host) {
        settings.host = *options.host;
    } else if (auto name = platform::host_name()) {
        // Uses the part before the first dot, "desk" for "desk.example", because a dot would split
        // the host into two subject tokens. A name given with --host is not shortened but checked
        // as it stands.
        settings.host = name->substr(0, name->find('.'));
        if (!is_host_name(settings.host)) {
            return Error(ErrorKind::invalid_input,
                         "the machine's host name \"" + escape_controls(*name) +
                             "\" is no bridge host name; give one with --host");
        }
    } else {
        return Error(ErrorKind::invalid_input, "the system names no host; give one with --host");
    }
    if (!is_host_name(settings.host)) {
        return Error(ErrorKind::invalid_input,
                     "--host must be 1 to 64 letters, digits, '-' or '_'");
    }
    const int given =
        (options.creds_file ? 1 : 0) + (options.nkey_file ? 1 : 0) + (options.user ? 1 : 0);
    if (given > 1) {
        return Error(ErrorKind::invalid_input, "give one of --creds, --nkey and --user");
    }
    if (options.password_file && !options.user) {
        return Error(ErrorKind::invalid_input, "--password-file goes with --user");
    }
    // The credentials may also stand in the URL. With none of these, each listed server has to be
    // on this machine, or the bridge does not start.
    if (given == 0 && !url_has_user(settings.url) && !loopback_only(settings.url)) {
        return Error(ErrorKind::invalid_input,
                     "a server that is not on this machine needs credentials (--creds, --nkey or "
                     "--user with --password-file)");
    }
    return settings;
}

// Decides whether run_bridge gives up or tries the connection again. It reads the library's last
// error for this thread, so it has to follow the failed connect directly. "Authorization
// Violation" counts as refused; "Authentication Timeout" does not.
bool refused_credentials(natsStatus s) {
    if (s == NATS_CONNECTION_AUTH_FAILED) return true;
    const char* text = nats_GetLastError(nullptr);
    const std::string last = text == nullptr ? "" : text;
    // The server's "Authentication Timeout" says that the credentials came
    // too late (a loaded machine), not that they were wrong: tried again.
    if (last.find("Timeout") != std::string::npos || last.find("timeout") != std::string::npos) {
        return false;
    }
    return last.find("Authorization") != std::string::npos ||
           last.find("authorization") != std::string::npos ||
           last.find("Authentication") != std::string::npos;
}

// What a refusal of the credentials means to connect_until_up.
enum class OnRefusal {
    // At the start: they are wrong, the bridge cannot run.
    end,
    // Once the bridge has run: the server's user table may be being edited
    // and come back.
    try_again,
};

// Connects, 250 ms doubling to 5 s between attempts, taking knocks
// meanwhile. A null connection: a stop came first. An error: the server
// refused the credentials and `on_refusal` is OnRefusal::end.
Result<ConnectionPtr> connect_until_up(natsOptions* opts, StatusLine& status,
                                       platform::TcpListener* knocks, OnRefusal on_refusal) {
    auto backoff = 250ms;
    while (!g_stop.load()) {
        natsConnection* raw = nullptr;
        const natsStatus s = natsConnection_Connect(&raw, opts);
        if (s == NATS_OK) return ConnectionPtr(raw);
        if (refused_credentials(s)) {
            const std::string refusal = "the server refused the credentials: " + nats_error(s);
            if (on_refusal == OnRefusal::end) return Error(ErrorKind::permission_denied, refusal);
            status.set(refusal + "; trying again");
        } else {
            status.set("cannot reach the server: " + nats_error(s) + "; trying again");
        }
        pause_taking_knocks(knocks, backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 5000ms);
    }
    return ConnectionPtr();
}

}  // namespace

bool bridge_available() {
    return true;
}

int run_bridge(const BridgeOptions& options) {
    auto settings = settle(options);
    if (!settings) {
        say(settings.error().message);
        return 2;
    }
    const std::string& host = settings->host;
    const bool anonymous =
        !options.creds_file && !options.nkey_file && !options.user && !url_has_user(settings->url);
    if (anonymous) {
        say("no credentials: allowed only because the server is on this machine (loopback); "
            "any local process that reaches it can write to this host's agents");
    }
    auto opts = make_options(options, *settings);
    if (!opts) {
        say(opts.error().message);
        return 2;
    }
    auto store = open_bridge_store(bridge_dir());
    if (!store) {
        say("cannot open the bridge store: " + store.error().message);
        return 1;
    }
    // This connection's commits (a published row's removal, the wake, the
    // presence) need not wait for the disk: a removal lost to a machine
    // crash publishes the row again under its message id, which the server
    // or the receiving bridge drops. Senders commit rows on their own
    // connections and flush them before they report success.
    if (auto set = store->exec("PRAGMA synchronous = NORMAL"); !set) {
        say("cannot set up the bridge store: " + set.error().message);
        return 1;
    }
    auto instance = outbox_instance(*store);
    if (!instance) {
        say("cannot read the bridge store: " + instance.error().message);
        return 1;
    }
    // Where senders knock after a commit to the outbox. Anyone on this
    // machine can reach the port, but a knock only makes the bridge look at
    // the outbox, which it does now and then anyway.
    std::optional<platform::TcpListener> wake;
    const std::uint32_t pid = platform::current_pid();
    if (auto bound = platform::TcpListener::bind("127.0.0.1:0", k_wake_backlog); bound) {
        const auto address = bound->local_address();
        if (address && set_bridge_wake(*store, {*address, pid})) wake = std::move(*bound);
    }
    platform::TcpListener* const knocks = wake ? &*wake : nullptr;
    if (!wake) {
        say("senders cannot knock; looking at the outbox every " +
            std::to_string(k_outbox_look_unknocked_ms) + " ms");
    }
    if (auto registered = platform::register_console_stop(g_stop); !registered) {
        say("cannot take stop events: " + registered.error().message);
        return 1;
    }

    StatusLine status;    // the connection
    StatusLine outbound;  // the outbox's publishing
    StatusLine presence;  // the presence bucket
    StatusLine held;      // messages kept in the store for a spool that refused them
    status.set("host " + host + ", server " + settings->url + ": connecting");
    auto first = connect_until_up(opts->get(), status, knocks, OnRefusal::end);
    if (!first) {
        say(first.error().message);
        return 1;
    }
    ConnectionPtr nc = std::move(*first);
    if (!nc) {
        say("stopped");
        return 0;
    }
    status.set("connected");

    Inbound in;
    in.options = &options;
    in.host = host;
    std::thread inbound = start_inbound(in, nc.get());

    JsPtr js;
    KvPtr kv;
    bool stream_ready = false;
    std::set<std::string> announced;
    auto next_presence = std::chrono::steady_clock::now();
    auto next_held_retry = std::chrono::steady_clock::now();
    // Every commit to the store moves its WAL header; without a watch,
    // data_version tells the same for other connections' commits.
    const std::optional<sqlite::CommitWatch> watch = sqlite::CommitWatch::attach(*store);
    std::optional<sqlite::CommitWatch::Header> seen_header;
    // The outbox's data_version at the last pass; -1: none yet.
    std::int64_t seen_version = -1;
    auto next_sweep = std::chrono::steady_clock::now();
    std::int64_t published = 0;
    std::int64_t max_payload_recorded = 0;
    // The client library gave the connection up (it does after the server
    // refused the credentials twice in a row): the inbound loop stops, the
    // connection goes with all that was made on it, and a new one is made as
    // at the start, a refusal being tried again. False: a stop came first.
    auto connect_again = [&]() -> bool {
        stop_inbound(in, inbound);
        kv.reset();
        js.reset();
        stream_ready = false;
        seen_version = -1;
        seen_header.reset();
        next_presence = std::chrono::steady_clock::now();
        nc.reset();
        auto made = connect_until_up(opts->get(), status, knocks, OnRefusal::try_again);
        if (!made || !*made) return false;
        nc = std::move(*made);
        inbound = start_inbound(in, nc.get());
        return true;
    };
    int exit_status = 0;
    try {
        while (!g_stop.load()) {
            const natsConnStatus conn = natsConnection_Status(nc.get());
            if (conn == NATS_CONN_STATUS_CLOSED) {
                status.set("connection closed by the client library; connecting again");
                if (!connect_again()) break;
                continue;
            }
            if (conn != NATS_CONN_STATUS_CONNECTED) {
                status.set(connection_state(conn));
                pause_taking_knocks(knocks, 200ms);
                continue;
            }
            status.set("connected");
            if (!js) {
                auto made = jet_stream(nc.get());
                if (!made) {
                    outbound.set(made.error().message);
                    pause_taking_knocks(knocks, 1000ms);
                    continue;
                }
                js = std::move(*made);
            }
            if (!stream_ready) {
                if (auto ready = ensure_stream(js.get()); !ready) {
                    outbound.set(ready.error().message);
                    pause_taking_knocks(knocks, 1000ms);
                    continue;
                }
                stream_ready = true;
            }
            // Outbound: whenever the store's header moved (or, without it,
            // another connection committed: data_version ignores this
            // connection's own commits), and once a second anyway.
            const auto header = watch ? watch->header() : std::nullopt;
            bool moved = false;
            std::int64_t version = -1;
            if (header) {
                moved = header != seen_header;
            } else {
                const auto read = data_version(*store);
                moved = !read || *read != seen_version;
                version = read ? *read : -1;
            }
            const auto now = std::chrono::steady_clock::now();
            if (moved || now >= next_sweep) {
                next_sweep = now + 1s;
                // The server's largest message, for senders to refuse what
                // could never go (a server reached again may say another).
                const std::int64_t max_payload = natsConnection_GetMaxPayload(nc.get());
                if (max_payload > 0 && max_payload != max_payload_recorded) {
                    if (record_max_payload(*store, max_payload)) max_payload_recorded = max_payload;
                }
                Status sent =
                    publish_outbox(js.get(), *store, *instance, host, max_payload, published);
                if (!sent) {
                    outbound.set(sent.error().message + "; the outbox keeps the messages");
                    stream_ready = false;
                    seen_version = -1;
                    seen_header.reset();
                    pause_taking_knocks(knocks, 500ms);
                    continue;
                }
                outbound.set("sending the outbox");
                // What was read before the pass: a commit made during it
                // (the pass's own removals too) brings another pass.
                seen_version = version;
                seen_header = header;
            }
            if (std::chrono::steady_clock::now() >= next_held_retry) {
                next_held_retry = std::chrono::steady_clock::now() + k_held_retry_period;
                retry_held(*store, held);
            }
            if (std::chrono::steady_clock::now() >= next_presence) {
                next_presence = std::chrono::steady_clock::now() + k_presence_period;
                if (!kv) {
                    auto opened = open_presence(js.get());
                    if (opened) {
                        kv = std::move(*opened);
                    } else {
                        presence.set(opened.error().message);
                    }
                }
                if (kv) announce(kv.get(), *store, host, announced, presence);
            }
            wait_for_knock(knocks, std::chrono::milliseconds(knocks ? k_outbox_look_ms
                                                                    : k_outbox_look_unknocked_ms));
        }
    } catch (const std::exception& error) {
        say(std::string("stopping: ") + error.what());
        exit_status = 1;
    }
    g_stop.store(true);
    if (wake) (void)clear_bridge_wake(*store, pid);
    stop_inbound(in, inbound);
    kv.reset();
    js.reset();
    nc.reset();
    // The client library's own threads and memory, once per process.
    nats_Close();
    say("stopped");
    return exit_status;
}

}  // namespace vqs
