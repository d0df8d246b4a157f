// cv_status: the operators' view, copied under the groups' and
// transports' locks and rendered after they are released.
#include "cv_status.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "cv_config.h"
#include "cv_config_generation.h"
#include "cv_server.h"
#include "cv_server_group.h"
#include "cv_stats.h"
#include "cv_transport.h"
#include "lib_mutex.h"

namespace {

// Renders the state of the clusters, servers and transports as Prometheus text or as an HTML
// fragment. corvidStatusWrite asks corvidStatusText for the text, which has takeSnapshot copy the
// current generation into plain rows and passes these to one of the two renderers. The rows own
// their strings and numbers, so the configuration is released before rendering begins and a slow
// reader holds up no lock. The finished text then goes to the caller's write function in pieces.
struct TransportRow {
    std::string protocol, host;
    int port = 0;
    size_t idle = 0;
    CVTransportCountsSum c {};
};

// One server's figures, detached from the CVServer they came from. retrying and retryIn matter
// only while down is set; stateText checks them in that order.
struct ServerRow {
    std::string name;
    bool backup = false, down = false, retrying = false;
    long retryIn = 0;  // seconds until a down server is tried again
    unsigned weight = 0;
    int pending = 0;
    CVServerCountsSum c {};
    std::vector<TransportRow> transports;
};

struct ClusterRow {
    std::string name, scheme, ptVersion;
    int retryInterval = 0;
    std::vector<ServerRow> servers;
};

// With no configuration, loaded stays false and clusters empty, but process is still filled in, so
// failed loads can be seen.
struct Snapshot {
    int generation = 0;
    bool loaded = false;
    CVProcessStats process {};
    std::vector<ClusterRow> clusters;
};

size_t idleCount(CVTransport* t) { return transportIdleCount(t); }

// Called once for the plain and once for the secure list, appending to the same row. The protocol
// comes from the transport itself, not from the secure argument.
void addTransports(CVServer* server, ServerRow& row, bool secure)
{
    void* it = nullptr;
    for (CVTransport* t = secure ? serverGetFirstSSLTransport(server, &it) : serverGetFirstTransport(server, &it); t;
         t = secure ? serverGetNextSSLTransport(server, &it) : serverGetNextTransport(server, &it)) {
        TransportRow tr;
        tr.protocol = transportIsSecure(t) ? "https" : "http";
        tr.host = transportGetHostname(t) ? transportGetHostname(t) : "";
        tr.port = transportGetPort(t);
        tr.idle = idleCount(t);
        statsTransportSum(t->stats, &tr.c);
        row.transports.push_back(std::move(tr));
    }
}

// Walks each group's servers twice: first for names, counters and transports without the group's
// lock, then for the run-time fields with it. That keeps the string building and the transport
// calls out of the locked part.
Snapshot takeSnapshot()
{
    Snapshot snap;
    statsProcessRead(&snap.process);
    // Takes a hold on the generation that corvidReleaseConfig gives back at the end. The work
    // between is in a try block so that an exception cannot skip the release; the early return has
    // nothing to release.
    CVConfig* config = corvidGetConfig();
    if (!config) return snap;
    try {
        snap.loaded = true;
        snap.generation = config->generation;
        // Read once, so the retry times of all servers are measured from the same moment.
        const time_t now = serverNow();
        void* git = nullptr;
        for (CVServerGroup* g = configGetFirstServerGroup(config, &git); g;
             g = configGetNextServerGroup(config, &git)) {
            ClusterRow cr;
            cr.name = serverGroupGetName(g) ? serverGroupGetName(g) : "";
            cr.scheme = getLoadSchemeString(serverGroupGetLoadBalance(g));
            cr.retryInterval = serverGroupGetRetryInterval(g);
            // Gathered first because the walk over the group's servers does not tell which of them
            // are backups; the set answers that by pointer.
            std::set<CVServer*> backups;
            void* bit = nullptr;
            for (CVServer* s = serverGroupGetFirstBackupServer(g, &bit); s; s = serverGroupGetNextBackupServer(g, &bit))
                backups.insert(s);
            void* sit = nullptr;
            for (CVServer* s = serverGroupGetFirstServer(g, &sit); s; s = serverGroupGetNextServer(g, &sit)) {
                ServerRow row;
                row.name = serverGetName(s) ? serverGetName(s) : "";
                row.backup = backups.count(s) != 0;
                row.weight = serverGetWLBMaxWt(s);
                // A server without a record gives zeros here, as statsServerSum clears the row
                // before it looks at the pointer.
                statsServerSum(s->stats, &row.c);
                addTransports(s, row, false);
                addTransports(s, row, true);
                cr.servers.push_back(std::move(row));
            }
            {
                // The run-time fields, copied in one pass under the lock.
                DVMutexGuard guard(serverGroupGetLoadBalanceLock(g));
                // Row i belongs to the i-th server of the list, so this walk has to follow the
                // same order as the first one and must come before the rows are reversed. The size
                // check keeps the index inside the rows that were built.
                size_t i = 0;
                sit = nullptr;
                for (CVServer* s = serverGroupGetFirstServer(g, &sit); s && i < cr.servers.size();
                     s = serverGroupGetNextServer(g, &sit), ++i) {
                    ServerRow& row = cr.servers[i];
                    row.down = s->failedAt != 0;
                    row.retrying = s->retrying != 0;
                    // The count is an atomic changed by other threads; a value below zero is shown
                    // as 0.
                    const int32_t pending = s->currentConnectionsCount.load(std::memory_order_relaxed);
                    row.pending = pending > 0 ? pending : 0;
                    if (row.down) {
                        // With failedAt 1000, an interval of 60 and now 1045, 15 seconds are left.
                        // At now 1100 the result is -40, shown as 0: the server is due for another
                        // try.
                        long left = static_cast<long>(s->failedAt + cr.retryInterval - now);
                        row.retryIn = left > 0 ? left : 0;
                    }
                }
                // The text is copied while the lock is still held, so the pointer is not used
                // after another thread may change the table.
                const char* v = serverGroupGetDWLMTableVersion(g);
                cr.ptVersion = v ? v : "";
            }
            // The group's list runs last-added first: show file order.
            std::reverse(cr.servers.begin(), cr.servers.end());
            // Reached only when the cluster is complete. If memory runs out midway, the clusters
            // before it are shown and the unfinished one is dropped.
            snap.clusters.push_back(std::move(cr));
        }
    } catch (...) {
        // Out of memory: what was copied is shown.
    }
    // Nothing in the snapshot points into the configuration, so the generation may go away after
    // this.
    corvidReleaseConfig(config);
    return snap;
}

// Label values: backslash, double quote and line feed escaped.
std::string label(const std::string& v)
{
    std::string out;
    for (char ch : v) {
        // One pass over the input, so the backslashes added here are not escaped again. The three
        // characters a, quote, b become four: a, backslash, quote, b.
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

// Escapes both kinds of quote as well as the angle brackets and the ampersand, so the result fits
// element text and quoted attribute values alike.
std::string html(const std::string& v)
{
    std::string out;
    // Unsigned, so that the bytes of UTF-8 sequences, 0x80 and up, pass through unchanged. As
    // signed values they would be negative and the control character test below would turn them
    // into spaces.
    for (unsigned char ch : v) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            if (ch < 0x20 || ch == 0x7f)
                out += ' ';
            else
                out += static_cast<char>(ch);
        }
    }
    return out;
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string seconds(uint64_t us)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(us) / 1e6);
    return buf;
}

// Appends lines of the Prometheus text format to a string it does not own, which must outlive it.
// The format wants the lines of one metric together, so a caller writes family once and then all
// samples of that metric before the next family.
class Prom {
public:
    explicit Prom(std::string& out) : out_(out) { }
    // Name, type and help are written as they are, so the help text must hold no line feed or
    // backslash.
    void family(const char* name, const char* type, const char* help)
    {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // Expects labels already joined and escaped, without the braces. An empty string leaves the
    // braces out.
    void sample(const std::string& name, const std::string& labels, const std::string& value)
    {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

private:
    std::string& out_;
};

// The names come from the configuration and may hold any character, hence the call to label for
// both.
std::string serverLabels(const ClusterRow& c, const ServerRow& s)
{
    return "cluster=\"" + label(c.name) + "\",server=\"" + label(s.name) + "\"";
}

// The protocol needs no escaping, since addTransports sets it to one of two fixed words. The
// server labels come first, so transport lines can be matched with those of their server.
std::string transportLabels(const ClusterRow& c, const ServerRow& s, const TransportRow& t)
{
    return serverLabels(c, s) + ",protocol=\"" + t.protocol + "\",host=\"" + label(t.host) + "\",port=\"" +
        std::to_string(t.port) + "\"";
}

// Goes through the clusters in order and through the servers within each. A renderer calls it once
// per metric, which keeps the lines of a metric in one block.
template <class F> void eachServer(const Snapshot& snap, F f)
{
    for (const ClusterRow& c : snap.clusters)
        for (const ServerRow& s : c.servers) f(c, s);
}

template <class F> void eachTransport(const Snapshot& snap, F f)
{
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        for (const TransportRow& t : s.transports) f(c, s, t);
    });
}

// Writes metric by metric, not server by server, as the format requires. The snapshot does not
// change meanwhile, so the values in one output belong to the same copy.
void renderPrometheus(const Snapshot& snap, std::string& out)
{
    Prom p(out);
    p.family("corvid_config_generation", "gauge", "Generation number of the configuration in use.");
    // With no configuration there is no number to give, so the sample is left out and only the
    // HELP and TYPE lines remain.
    if (snap.loaded) p.sample("corvid_config_generation", "", std::to_string(snap.generation));
    p.family("corvid_config_loads_total", "counter", "Configuration files loaded as a new generation.");
    p.sample("corvid_config_loads_total", "", num(snap.process.configLoads));
    p.family("corvid_config_load_failures_total", "counter", "Reloads that failed and kept the current generation.");
    p.sample("corvid_config_load_failures_total", "", num(snap.process.configFailures));
    p.family("corvid_config_last_reload_timestamp_seconds", "gauge", "Time of the last load or failed reload.");
    // Zero until a load has been recorded.
    p.sample("corvid_config_last_reload_timestamp_seconds", "",
             num(static_cast<uint64_t>(snap.process.lastReloadTime)));
    p.family("corvid_config_last_reload_success", "gauge", "1 when the last load or reload succeeded.");
    p.sample("corvid_config_last_reload_success", "", std::to_string(snap.process.lastReloadOk));
    p.family("corvid_requests_no_route_total", "counter", "Requests that matched no route (served by the web server).");
    p.sample("corvid_requests_no_route_total", "", num(snap.process.requestsNoRoute));

    // Pairs a metric with a pointer to the member that holds its value, so one loop can serve the
    // whole table. A new plain server counter needs a field in CVServerCountsSum and a row here.
    struct Counter {
        const char* name;
        const char* help;
        uint64_t CVServerCountsSum::*field;
    };
    const Counter counters[] = {
        {"corvid_server_requests_total", "Exchanges started with the server.", &CVServerCountsSum::requests},
        {"corvid_server_successes_total", "Exchanges that ended with the server's answer relayed.",
         &CVServerCountsSum::successes},
        {"corvid_server_failovers_total", "Requests that went on to another server after this one failed.",
         &CVServerCountsSum::failovers},
        {"corvid_server_mark_downs_total", "Times the server was marked down.", &CVServerCountsSum::markDowns},
        {"corvid_server_returns_total", "Times a down server was marked up again.", &CVServerCountsSum::returns},
    };
    for (const Counter& k : counters) {
        p.family(k.name, "counter", k.help);
        eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
            p.sample(k.name, serverLabels(c, s), num(s.c.*k.field));
        });
    }
    p.family("corvid_server_failures_total", "counter", "Failed exchanges by result code.");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        // Starts from the catch-all slot and takes in the numbers that have no name. With 3 in the
        // last slot and 2 in slot 17, the code "other" shows 5.
        uint64_t other = s.c.failures[kStatsCodes];
        // Starts at 1 because name 0 is "ok", and successes have a counter of their own.
        for (int i = 1; i < kStatsCodes; ++i) {
            const char* code = statsCodeName(i);
            if (!code) {
                other += s.c.failures[i];
                continue;
            }
            // Codes that never occurred are left out, so a server without failures adds no line to
            // this metric.
            if (s.c.failures[i])
                p.sample("corvid_server_failures_total", serverLabels(c, s) + ",code=\"" + code + "\"",
                         num(s.c.failures[i]));
        }
        if (other) p.sample("corvid_server_failures_total", serverLabels(c, s) + ",code=\"other\"", num(other));
    });
    p.family("corvid_server_pending_requests", "gauge", "Requests the server is working on now.");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        p.sample("corvid_server_pending_requests", serverLabels(c, s), std::to_string(s.pending));
    });
    p.family("corvid_server_up", "gauge", "1 while the server is up, 0 while it is marked down.");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        p.sample("corvid_server_up", serverLabels(c, s), s.down ? "0" : "1");
    });
    p.family("corvid_server_retry_seconds", "gauge", "Seconds until a down server is tried again (0 while up).");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        p.sample("corvid_server_retry_seconds", serverLabels(c, s), std::to_string(s.retryIn));
    });
    p.family("corvid_server_backup", "gauge", "1 for a backup server of its cluster.");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        p.sample("corvid_server_backup", serverLabels(c, s), s.backup ? "1" : "0");
    });
    p.family("corvid_server_weight", "gauge", "Round-robin weight of the server.");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        p.sample("corvid_server_weight", serverLabels(c, s), std::to_string(s.weight));
    });
    p.family("corvid_server_exchange_seconds", "histogram", "Duration of exchanges with the server.");
    eachServer(snap, [&](const ClusterRow& c, const ServerRow& s) {
        const std::string l = serverLabels(c, s);
        // The slots hold separate counts, but a Prometheus bucket counts everything up to its
        // bound. Slots of 3, 2 and then zeros give 3 for 0.0005, 5 for 0.001 and 5 for each later
        // bound.
        uint64_t cumulative = 0;
        for (int b = 0; b < kStatsLatencyBuckets; ++b) {
            cumulative += s.c.latency[b];
            p.sample("corvid_server_exchange_seconds_bucket", l + ",le=\"" + seconds(kStatsLatencyBoundsUs[b]) + "\"",
                     num(cumulative));
        }
        // Adds the slot above the last bound. The same total serves the +Inf bucket and the count,
        // which must be equal in a histogram; with 1 exchange in that slot, the example above ends
        // with 6 in both.
        cumulative += s.c.latency[kStatsLatencyBuckets];
        p.sample("corvid_server_exchange_seconds_bucket", l + ",le=\"+Inf\"", num(cumulative));
        p.sample("corvid_server_exchange_seconds_sum", l, seconds(s.c.latencySumUs));
        p.sample("corvid_server_exchange_seconds_count", l, num(cumulative));
    });
    p.family("corvid_cluster_partition_table_info", "gauge",
             "Version of the cluster's partition table (1 when one is known).");
    // The version is text, so it travels as a label and the value is a constant 1. A cluster
    // without a version has no line.
    for (const ClusterRow& c : snap.clusters)
        if (!c.ptVersion.empty())
            p.sample("corvid_cluster_partition_table_info",
                     "cluster=\"" + label(c.name) + "\",version=\"" + label(c.ptVersion) + "\"", "1");

    p.family("corvid_transport_idle_connections", "gauge", "Idle connections in the transport's keep-alive pool.");
    eachTransport(snap, [&](const ClusterRow& c, const ServerRow& s, const TransportRow& t) {
        p.sample("corvid_transport_idle_connections", transportLabels(c, s, t), num(t.idle));
    });
    struct TCounter {
        const char* name;
        const char* help;
        uint64_t CVTransportCountsSum::*field;
    };
    // Works like the server table above, with members of CVTransportCountsSum.
    const TCounter tcounters[] = {
        {"corvid_transport_connections_opened_total", "New connections opened.", &CVTransportCountsSum::opened},
        {"corvid_transport_connections_reused_total", "Connections taken from the keep-alive pool.",
         &CVTransportCountsSum::reused},
        {"corvid_transport_connections_closed_stale_total",
         "Pooled connections closed as too old or closed by the peer.", &CVTransportCountsSum::closedStale},
    };
    for (const TCounter& k : tcounters) {
        p.family(k.name, "counter", k.help);
        eachTransport(snap, [&](const ClusterRow& c, const ServerRow& s, const TransportRow& t) {
            p.sample(k.name, transportLabels(c, s, t), num(t.c.*k.field));
        });
    }

    // The ESI cache's lines, once the ESI processor provides them.
    CVEsiCacheStats esi {};
    // A null hook or an answer of 0 leaves the whole block out, HELP and TYPE lines included, so a
    // missing cache is not shown as an empty one.
    if (statsEsiCacheRead && statsEsiCacheRead(&esi)) {
        const struct {
            const char* name;
            const char* type;
            const char* help;
            uint64_t v;
        } lines[] = {
            {"corvid_esi_cache_entries", "gauge", "Entries in the ESI cache.", esi.entries},
            {"corvid_esi_cache_bytes", "gauge", "Bytes held by the ESI cache.", esi.bytes},
            {"corvid_esi_cache_hits_total", "counter", "ESI cache hits.", esi.hits},
            {"corvid_esi_cache_misses_total", "counter", "ESI cache misses.", esi.misses},
            {"corvid_esi_cache_evictions_total", "counter", "ESI cache entries evicted.", esi.evictions},
            {"corvid_esi_cache_invalidations_total", "counter", "ESI cache entries invalidated.", esi.invalidations},
        };
        for (const auto& l : lines) {
            p.family(l.name, l.type, l.help);
            p.sample(l.name, "", num(l.v));
        }
    }
}

// The order decides: a server being retried is still down, and its remaining time would say
// nothing useful, so the retry is reported before the seconds.
std::string stateText(const ServerRow& s)
{
    if (!s.down) return "up";
    if (s.retrying) return "down (retrying now)";
    return "down (retry in " + std::to_string(s.retryIn) + " s)";
}

// Produces one section element to be placed in a page, not a whole page. Text taken from the
// configuration goes through html; numbers and the fixed words do not need it.
void renderHtml(const Snapshot& snap, std::string& out)
{
    out += "<section class=\"corvid\">\n<h2>Corvid</h2>\n<p>Configuration generation ";
    out += snap.loaded ? std::to_string(snap.generation) : std::string("none");
    out += "; loads ";
    out += num(snap.process.configLoads);
    out += ", failed reloads ";
    out += num(snap.process.configFailures);
    // Zero means that no load has been recorded, and the phrase is then left out.
    if (snap.process.lastReloadTime) {
        char when[64];
        struct tm tmv;
        time_t t = snap.process.lastReloadTime;
        // The form with a caller's buffer, because gmtime shares one static result among threads.
        // The time is in UTC, as the format string says.
        gmtime_r(&t, &tmv);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tmv);
        out += "; last reload ";
        out += when;
        out += snap.process.lastReloadOk ? " (ok)" : " (failed)";
    }
    out += "; requests without a route ";
    out += num(snap.process.requestsNoRoute);
    out += ".</p>\n";
    for (const ClusterRow& c : snap.clusters) {
        out += "<h3>Cluster " + html(c.name) + "</h3>\n<p>" + html(c.scheme) + ", retry interval " +
            std::to_string(c.retryInterval) + " s, partition table " +
            (c.ptVersion.empty() ? std::string("none") : "version " + html(c.ptVersion)) + "</p>\n";
        out += "<table class=\"cluster\" data-cluster=\"" + html(c.name) +
            "\">\n<thead><tr><th>Server</th><th>State</th><th>Role</th><th>Weight</th><th>Pending</th>"
            "<th>Requests</th><th>Failures</th><th>Pooled connections</th></tr></thead>\n<tbody>\n";
        for (const ServerRow& s : c.servers) {
            uint64_t failures = 0;
            // Adds up all slots, the catch-all included, so the cell equals the sum of the
            // Prometheus failure lines for this server.
            for (uint64_t f : s.c.failures) failures += f;
            // Takes the plain and the secure transports together, since the table has one row per
            // server.
            size_t idle = 0;
            for (const TransportRow& t : s.transports) idle += t.idle;
            // data-state and class carry just "up" or "down", while the cell text adds the retry
            // detail from stateText. A script or style sheet can thus rely on two fixed values.
            out += "<tr data-server=\"" + html(s.name) + "\" data-state=\"" + (s.down ? "down" : "up") + "\" class=\"" +
                (s.down ? "down" : "up") + "\"><td>" + html(s.name) + "</td><td class=\"state\">" + stateText(s) +
                "</td><td>" + (s.backup ? "backup" : "primary") + "</td><td>" + std::to_string(s.weight) + "</td><td>" +
                std::to_string(s.pending) + "</td><td>" + num(s.c.requests) + "</td><td>" + num(failures) +
                "</td><td>" + std::to_string(idle) + "</td></tr>\n";
        }
        out += "</tbody>\n</table>\n";
    }
    out += "</section>\n";
}

}  // namespace

// An unknown format gives an empty string. If rendering runs out of memory the partial text is
// dropped, so the caller never gets half a page.
std::string corvidStatusText(int format)
{
    std::string out;
    try {
        Snapshot snap = takeSnapshot();
        if (format == CV_STATUS_PROMETHEUS)
            renderPrometheus(snap, out);
        else if (format == CV_STATUS_HTML)
            renderHtml(snap, out);
    } catch (...) {
        out.clear();
    }
    return out;
}

int corvidStatusWrite(int format, CVStatusWriteFunc write, void* arg)
{
    // Checked before any work is done, so a wrong format or a null function costs no snapshot.
    if (!write || (format != CV_STATUS_PROMETHEUS && format != CV_STATUS_HTML)) return 0;
    std::string text = corvidStatusText(format);
    for (size_t off = 0; off < text.size();) {
        // At most 1 MiB per call, which also keeps the length within an unsigned int. A text of
        // 2621440 bytes goes out as 1048576, 1048576 and 524288.
        unsigned int n = static_cast<unsigned int>(std::min<size_t>(text.size() - off, 1u << 20));
        // A 0 from the function ends the output at once. The pieces already passed on stay
        // written, so a result of 0 can mean that part of the text went out.
        if (!write(arg, text.data() + off, n)) return 0;
        off += n;
    }
    return 1;
}
