// The hall fan-out of bench_server (K clients, a flood and a paced load, deliveries per second,
// send-to-receive latency) run in one go against the bare Beast broadcast, our chat server, and
// two XMPP servers with a multi-user chat room: Prosody and ejabberd, each started here with a
// throw-away configuration and data folder on 127.0.0.1 and stopped again. Prints one table and
// the goals as met/missed lines. A peer that is missing or does not start is reported and skipped.
#include "backends.h"
#include "bare_broadcast.h"
#include "bench_server_kit.h"
#include "hall_fleet.h"
#include "peer_process.h"
#include "store.h"
#include "tls_setup.h"
#include "verdict.h"
#include "xmpp_fleet.h"

#include <boost/asio.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench::Result;

namespace {

using bench::envInt;

struct Load {
    int clients, senders, perSender, pacedSenders, pacedMessages, intervalUs;
};

struct Row {
    std::string name;
    std::string transport;  // what the clients speak
    std::string stores;  // what the server keeps of a hall/room message
    std::optional<Result> flood, paced;
    std::string note;  // why there are no figures, or what went wrong
};

std::string packageVersion(const char* package)
{
    const std::string cmd = std::string("dpkg-query -W -f='${Version}' ") + package + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out;
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Runs flood and paced on one XMPP peer that is up on `port`.
void measureXmpp(Row& row, const Load& load, unsigned short port, const std::string& ca)
{
    bench::XmppTarget t;
    t.port = port;
    t.caFile = ca;
    bench::XmppFleet fleet(t, load.clients, envInt("BENCH_PEER_JOIN_SECONDS", 120));
    if (!fleet.ready()) {
        row.note = "clients not ready: " + fleet.error();
        return;
    }
    std::printf("  %s: %d accounts registered in band and logged in after %.1f s, all in the room after %.1f s\n",
                row.name.c_str(), load.clients, fleet.loginSeconds(), fleet.joinSeconds());
    std::fflush(stdout);
    row.flood = fleet.run(load.senders, load.perSender, 0);
    row.paced = fleet.run(load.pacedSenders, load.pacedMessages, load.intervalUs);
}

// Waits until a peer that was just started listens on `port`, then measures it; when it does not
// start or its clients fail, the row's note ends with the last lines of its log.
void measurePeer(Row& row, bench::PeerProcess& proc, unsigned short port, int startSeconds, const std::string& log,
                 const fs::path& home, const Load& load, const std::string& ca)
{
    std::string why;
    if (!proc.waitListening(port, startSeconds, why)) {
        row.note = "did not start: " + why + "\n" + bench::tailOf(log, 8) + bench::tailOf(home / "stdout.log", 8);
        return;
    }
    measureXmpp(row, load, port, ca);
    if (!row.note.empty())
        row.note += "\n" + bench::tailOf(log, 8);
}

Row runProsody(const Load& load, const fs::path& dir, const hsrv::TlsFiles& tls, const std::string& ca)
{
    const std::string version = packageVersion("prosody");
    Row row{"Prosody " + version.substr(0, version.find('-')),
            "XMPP, STARTTLS",
            "accounts (files); room history: last 20 in memory, no archive (mod_muc_mam not enabled)",
            {},
            {},
            {}};
    if (!fs::exists("/usr/bin/prosody")) {
        row.note = "not installed (`make bench` installs the Debian package prosody)";
        return row;
    }
    const fs::path home = dir / "prosody";
    fs::create_directories(home / "data");
    const unsigned short port = bench::freePort();
    // The stock Debian configuration minus what has nothing to do with a room (s2s, PEP, HTTP
    // and the like) and minus mod_limits' 10 kB/s per client, as our flood guard is off here.
    writeFile(home / "prosody.cfg.lua",
              "run_as_root = true\n"
              "pidfile = \""
                  + (home / "prosody.pid").string()
                  + "\"\n"
                    "data_path = \""
                  + (home / "data").string()
                  + "\"\n"
                    "certificates = \""
                  + home.string()
                  + "\"\n"
                    "log = { { levels = { min = \"warn\" }, to = \"file\", filename = \""
                  + (home / "prosody.log").string()
                  + "\" } }\n"
                    "interfaces = { \"127.0.0.1\" }\n"
                    "c2s_interfaces = { \"127.0.0.1\" }\n"
                    "c2s_ports = { "
                  + std::to_string(port)
                  + " }\n"
                    "network_settings = { tcp_backlog = 1024 }\n"
                    "modules_enabled = { \"disco\", \"roster\", \"saslauth\", \"tls\", \"register\", \"ping\" }\n"
                    "modules_disabled = { \"s2s\" }\n"
                    "allow_registration = true\n"
                    "authentication = \"internal_hashed\"\n"
                    "storage = \"internal\"\n"
                    "VirtualHost \"localhost\"\n"
                    "  ssl = { certificate = \""
                  + tls.cert + "\", key = \"" + tls.key
                  + "\" }\n"
                    "Component \"conference.localhost\" \"muc\"\n");
    const std::string log = (home / "prosody.log").string();
    bench::PeerProcess proc({"/usr/bin/prosody", "-F", "--config", (home / "prosody.cfg.lua").string()}, {},
                            home.string(), (home / "stdout.log").string());
    measurePeer(row, proc, port, 30, log, home, load, ca);
    return row;
}

Row runEjabberd(const Load& load, const fs::path& dir, const hsrv::TlsFiles& tls, const std::string& ca)
{
    const std::string version = packageVersion("ejabberd");
    Row row{"ejabberd " + version.substr(0, version.find('-')),
            "XMPP, STARTTLS",
            "accounts, SCRAM (Mnesia on disk); room history: last 20 in memory, no archive (mam on, mod_mam not "
            "loaded)",
            {},
            {},
            {}};
    const fs::path ebin = "/usr/lib/x86_64-linux-gnu";
    if (!fs::exists("/usr/sbin/ejabberdctl") || !fs::exists("/usr/bin/erl")) {
        row.note = "not installed (`make bench` installs the Debian package ejabberd)";
        return row;
    }
    const fs::path home = dir / "ejabberd";
    fs::create_directories(home / "db");
    {
        // Certificate, the CA that signed it, and the key, as one file.
        std::ofstream pem(home / "server.pem");
        for (const std::string& f : {tls.cert, ca, tls.key})
            pem << std::ifstream(f).rdbuf();
    }
    const unsigned short port = bench::freePort();
    // The stock Debian configuration (password format, room options with mam: true but no
    // mod_mam, so rooms keep their history in memory only) minus s2s, HTTP, MQTT, STUN and the
    // modules rooms do not use; no c2s shaper (the stock one allows 3,000 B/s per client), as
    // our flood guard is off here; room and service cap of 200 users raised to 1,000.
    writeFile(
        home / "ejabberd.yml",
        "hosts:\n"
        "  - localhost\n"
        "loglevel: "
            + std::string(std::getenv("BENCH_EJABBERD_LOGLEVEL") ? std::getenv("BENCH_EJABBERD_LOGLEVEL") : "warning")
            + "\n"
              "log_rotate_count: 0\n"
              "certfiles:\n"
              "  - \""
            + (home / "server.pem").string()
            + "\"\n"
              "auth_password_format: scram\n"
              "registration_timeout: infinity\n"
              "listen:\n"
              "  -\n"
              "    port: "
            + std::to_string(port)
            + "\n"
              "    ip: \"127.0.0.1\"\n"
              "    module: ejabberd_c2s\n"
              "    max_stanza_size: 262144\n"
              "    access: c2s\n"
              "    starttls_required: true\n"
              "    backlog: 1024\n"
              "acl:\n"
              "  local:\n"
              "    user_regexp: \"\"\n"
              "access_rules:\n"
              "  local:\n"
              "    allow: local\n"
              "  c2s:\n"
              "    allow: all\n"
              "  muc_create:\n"
              "    allow: local\n"
              "  register:\n"
              "    allow: all\n"
              "shaper_rules:\n"
              "  max_user_sessions: 10\n"
              "modules:\n"
              "  mod_disco: {}\n"
              "  mod_ping: {}\n"
              "  mod_roster:\n"
              "    versioning: true\n"
              "  mod_register:\n"
              "    access: register\n"
              "  mod_muc:\n"
              "    access:\n"
              "      - allow\n"
              "    access_create: muc_create\n"
              "    access_persistent: muc_create\n"
              "    max_users: 1000\n"
              "    default_room_options:\n"
              "      mam: true\n"
              "      max_users: 1000\n");
    const std::string log = (home / "ejabberd.log").string();
    // What `ejabberdctl foreground` runs, without a node name: no Erlang distribution, so no epmd
    // is started that would outlive the run.
    bench::PeerProcess proc({"/usr/bin/erl", "+K", "true", "+P", "250000", "-noinput", "-mnesia", "dir",
                             "\"" + (home / "db").string() + "\"", "-s", "ejabberd"},
                            {"EJABBERD_CONFIG_PATH=" + (home / "ejabberd.yml").string(), "EJABBERD_LOG_PATH=" + log,
                             "ERL_LIBS=" + ebin.string(), "ERL_CRASH_DUMP=" + (home / "erl_crash.dump").string(),
                             "ERL_INETRC=/etc/ejabberd/inetrc", "ERL_MAX_PORTS=32000", "ERL_MAX_ETS_TABLES=1400",
                             "HOME=" + home.string()},
                            home.string(), (home / "stdout.log").string());
    measurePeer(row, proc, port, 60, log, home, load, ca);
    return row;
}

void printRow(const Row& r)
{
    auto cell = [](const std::optional<Result>& x) {
        char buf[96];
        if (!x)
            return std::string("          -          -          -        -");
        std::snprintf(buf, sizeof buf, "%10.0f %10.2f %10.2f %8.1f%%", x->perSec, x->p50, x->p99,
                      x->expected ? 100.0 * static_cast<double>(x->delivered) / static_cast<double>(x->expected) : 0.0);
        return std::string(buf);
    };
    std::printf("  %-22s | %s | %s\n", r.name.c_str(), cell(r.flood).c_str(), cell(r.paced).c_str());
}

}  // namespace

int main()
{
    Load load{envInt("BENCH_CLIENTS", 500),     envInt("BENCH_SENDERS", 10),        envInt("BENCH_MESSAGES", 10),
              envInt("BENCH_PACED_SENDERS", 2), envInt("BENCH_PACED_MESSAGES", 10), envInt("BENCH_INTERVAL_US", 0)};
    const int K = std::max(load.clients, 1);
    load.clients = K;
    load.senders = std::clamp(load.senders, 1, K);
    load.pacedSenders = std::clamp(load.pacedSenders, 1, K);

    bench::startServerBench();
    bench::ScratchDir scratchDir("/tmp/halcyra-peers-XXXXXX");
    if (!scratchDir.ok())
        return 1;
    const fs::path dir = scratchDir.path();
    const auto tls = scratchDir.tls();
    const std::string ca = scratchDir.ca();

    std::printf("bench_peers: %d clients on loopback; flood: %d senders x %d messages; paced: %d senders x %d\n", K,
                load.senders, load.perSender, load.pacedSenders, load.pacedMessages);
    std::fflush(stdout);

    // Our server in process as bench_server runs it: real TLS, auth, SQLite and fan-out.
    hsrv::BackendSettings backend;  // as a node serves it: one writer and reader connections
    backend.dataDir = dir.string();
    auto store = hsrv::openStore(backend);
    const std::vector<std::string> tokens = bench::seedUsers(*store, K).tokens;
    std::vector<Row> rows;
    {
        bench::ChatNode node(std::move(store), backend, bench::benchConfig(dir.string()), tls);
        const unsigned short chatPort = node.port();
        bench::BareBroadcast bare(node.ioc(), tls.cert, tls.key);

        Row bareRow{"bare Beast broadcast", "WebSocket, TLS", "nothing", {}, {}, {}};
        {
            bench::HallFleet fleet({bare.port()}, ca, std::vector<std::string>(static_cast<std::size_t>(K)));
            bareRow.flood = fleet.run(load.senders, load.perSender, 0);
            // Paced load: a quarter of what the bare broadcast managed, unless set by hand.
            if (load.intervalUs <= 0 && bareRow.flood->perSec > 0)
                load.intervalUs = static_cast<int>(1e6 * load.pacedSenders * K / (0.25 * bareRow.flood->perSec));
            load.intervalUs = std::clamp(load.intervalUs, 1000, 1000000);
            bareRow.paced = fleet.run(load.pacedSenders, load.pacedMessages, load.intervalUs);
        }
        rows.push_back(bareRow);
        Row ours{"halcyra-server",
                 "WebSocket, TLS",
                 "every hall message, SQLite (synchronous=FULL); accounts, tokens",
                 {},
                 {},
                 {}};
        {
            bench::HallFleet fleet({chatPort}, ca, tokens);
            if (fleet.ready()) {
                ours.flood = fleet.run(load.senders, load.perSender, 0);
                ours.paced = fleet.run(load.pacedSenders, load.pacedMessages, load.intervalUs);
            } else {
                ours.note = "not every client authenticated";
            }
        }
        rows.push_back(ours);
        node.stop();  // and the bare broadcast with it, before either is taken down
    }
    std::printf("  bare broadcast and halcyra-server done; paced: a message from each sender every %.1f ms\n",
                load.intervalUs / 1000.0);
    std::fflush(stdout);

    // BENCH_PEERS picks peers by name ("prosody,ejabberd" when unset).
    const char* pick = std::getenv("BENCH_PEERS");
    const std::string peers = pick && *pick ? pick : "prosody,ejabberd";
    rows.push_back(peers.find("prosody") != std::string::npos
                       ? runProsody(load, dir, tls, ca)
                       : Row{"Prosody", "XMPP", "-", {}, {}, "left out by BENCH_PEERS"});
    rows.push_back(peers.find("ejabberd") != std::string::npos
                       ? runEjabberd(load, dir, tls, ca)
                       : Row{"ejabberd", "XMPP", "-", {}, {}, "left out by BENCH_PEERS"});

    std::printf("\n  %d clients in one hall/room; flood: %d senders x %d messages at once; paced: %d senders, a "
                "message each every %.1f ms (%.0f deliveries/s offered)\n",
                K, load.senders, load.perSender, load.pacedSenders, load.intervalUs / 1000.0,
                1e6 * load.pacedSenders * K / load.intervalUs);
    std::printf("  %-22s | %10s %10s %10s %9s | %10s %10s %10s %9s\n", "", "flood /s", "median ms", "p99 ms",
                "delivered", "paced /s", "median ms", "p99 ms", "delivered");
    for (const auto& r : rows)
        printRow(r);
    std::printf("\n");
    for (const auto& r : rows) {
        std::printf("  %s (%s) stores: %s\n", r.name.c_str(), r.transport.c_str(), r.stores.c_str());
        if (!r.note.empty())
            std::printf("  %s: %s\n", r.name.c_str(), r.note.c_str());
    }

    // Goals: deliveries/s >= 2x Prosody and >= 1x ejabberd; paced p99 below both.
    const Row& us = rows[1];
    std::printf("\n");
    auto goal = [&](const Row& peer, double factor) {
        if (!us.flood || !peer.flood || !us.paced || !peer.paced) {
            std::printf("summary goal %s: not measured (%s)\n", peer.name.c_str(),
                        !us.flood ? "our server gave no figures" : "the peer gave no figures");
            return;
        }
        const double ratio = peer.flood->perSec > 0 ? us.flood->perSec / peer.flood->perSec : 0;
        const bool complete = us.flood->delivered == us.flood->expected && us.paced->delivered == us.paced->expected;
        if (!complete)
            std::printf("note: our server did not deliver every message, so its figures count as missed\n");
        const std::string flood = "hall flood, deliveries/s halcyra-server / " + peer.name;
        bench::verdict("bench_peers", flood.c_str(), complete ? ratio : 0.0, ">=", factor);
        // A peer that lost messages has no p99 worth beating: ours only has to be complete.
        const bool peerLost = peer.paced->delivered < peer.paced->expected;
        const std::string paced = "hall at paced load, halcyra-server p99 latency beside " + peer.name
            + (peerLost ? " (which did not deliver everything)" : "");
        bench::verdict("bench_peers", paced.c_str(), complete ? us.paced->p99 : 1e9, "<",
                       peerLost ? 1e9 : peer.paced->p99, " ms");
    };
    goal(rows[2], 2);
    goal(rows[3], 1);

    return 0;
}
