/*
 * Turns one node_view of counters into two texts: Prometheus samples for scraping and an HTML page
 * for people. Both functions build a single string by appending, so the order of the statements is
 * the order of the output. The status page also walks the topology, joining its hosts to the
 * view's peers by id, and then has ring_apply call draw_point to add the ring's ticks to the same
 * string.
 */
#include "node_pages.hh"

#include <cmath>
#include <cstdio>

#include "topo/topo.h"

namespace mirvel::node {

namespace {

// Writes the two header lines that go before a metric's samples. Despite the name it serves gauges
// too: type "gauge" for mirvel_peer_up gives "# TYPE mirvel_peer_up gauge".
void counter(std::string &o, const char *name, const char *help, const char *type) {
  o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Each input character is looked at once and the output is not scanned again, so "a<b&c" becomes
// "a&lt;b&amp;c". A single quote passes unchanged, so the result fits element text and
// double-quoted attributes only.
std::string html_escape(const std::string &s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// Indexed by a host's place in tc->hc modulo 10, in the table and on the ring alike, so a row and
// its ticks share a colour. Host 10 gets the colour of host 0 again. A change of length must
// change both moduli.
const char *kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

struct ring_draw {
  std::string *svg;
  topo_config *tc;
};

// Callback for ring_apply; thunk is the ring_draw that status_page keeps on its stack for the
// duration of the call.
int draw_point(topo_config *tc, host_config *hc, unsigned short, uint8_t *, double percent, void *thunk) {
  auto *d = static_cast<ring_draw *>(thunk);
  // Maps 0 to 100 percent onto a full turn, less a quarter turn so that 0 is at the top. As y
  // grows downwards in SVG, rising percents go clockwise: 25 gives angle 0 and a tick from
  // (170,100) to (190,100).
  const double a = percent / 100.0 * 2 * M_PI - M_PI / 2;
  char b[200];
  // Radii 70 and 90 put the tick across the circle of radius 80 that status_page draws. The
  // pointer difference is the host's index, so hc must point into tc->hc.
  snprintf(b, sizeof b, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>", 100 + 70 * cos(a),
           100 + 70 * sin(a), 100 + 90 * cos(a), 100 + 90 * sin(a), kColours[(hc - tc->hc) % 10]);
  *d->svg += b;
  return 0;
}

}  // namespace

std::string metrics_text(const node_view &v) {
  std::string o;
  counter(o, "mirvel_lines_accepted_total", "M lines taken by PUT /write from clients.", "counter");
  o += "mirvel_lines_accepted_total " + std::to_string(v.accepted) + "\n";
  counter(o, "mirvel_lines_refused_total", "M lines refused by PUT /write.", "counter");
  o += "mirvel_lines_refused_total " + std::to_string(v.refused) + "\n";
  counter(o, "mirvel_lines_replica_accepted_total", "M lines taken from peers' replication.", "counter");
  o += "mirvel_lines_replica_accepted_total " + std::to_string(v.replica_accepted) + "\n";
  counter(o, "mirvel_replica_bodies_resent_total", "Replicated bodies already taken, answered without writing.",
          "counter");
  o += "mirvel_replica_bodies_resent_total " + std::to_string(v.replica_duplicates) + "\n";
  counter(o, "mirvel_lines_replicated_total", "M lines taken by each peer from this node's journal.", "counter");
  // One header serves the samples of all peers, told apart by their label; with no peers the
  // header stands alone.
  for (auto &p : v.peers)
    o += "mirvel_lines_replicated_total{peer=\"" + p.id + "\"} " + std::to_string(p.lines_sent) + "\n";
  counter(o, "mirvel_journal_backlog_messages", "Journal messages not yet taken by each peer.", "gauge");
  for (auto &p : v.peers)
    o += "mirvel_journal_backlog_messages{peer=\"" + p.id + "\"} " + std::to_string(p.backlog) + "\n";
  counter(o, "mirvel_peer_up", "1 when the last replication round reached the peer.", "gauge");
  for (auto &p : v.peers) o += "mirvel_peer_up{peer=\"" + p.id + "\"} " + (p.up ? "1" : "0") + "\n";
  counter(o, "mirvel_replication_rounds_failed_total", "Replication rounds that did not reach the peer.", "counter");
  for (auto &p : v.peers)
    o += "mirvel_replication_rounds_failed_total{peer=\"" + p.id + "\"} " + std::to_string(p.rounds_failed) + "\n";
  counter(o, "mirvel_reads_total", "GET /metric requests answered from local files.", "counter");
  o += "mirvel_reads_total " + std::to_string(v.reads) + "\n";
  counter(o, "mirvel_reads_relayed_total", "GET /metric requests relayed to an owner.", "counter");
  o += "mirvel_reads_relayed_total " + std::to_string(v.relayed_reads) + "\n";
  counter(o, "mirvel_journal_write_errors_total", "Bodies refused because a journal write failed.", "counter");
  o += "mirvel_journal_write_errors_total " + std::to_string(v.journal_errors) + "\n";
  counter(o, "mirvel_rollup_write_errors_total", "Failed writes of rollup files.", "counter");
  o += "mirvel_rollup_write_errors_total " + std::to_string(v.rollup_write_errors) + "\n";
  counter(o, "mirvel_rollup_rebuilds_total", "Rebuilds of the rollups from the write-ahead log in time order.",
          "counter");
  o += "mirvel_rollup_rebuilds_total " + std::to_string(v.rollup_rebuilds) + "\n";
  return o;
}

std::string status_page(const node_view &v, topo_config *tc) {
  std::string o =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>mirvel node " + v.id +
      "</title>\n<style>body{font-family:sans-serif;margin:2em}td,th{padding:2px 10px;text-align:left}"
      "</style></head><body>\n<h1>mirvel node " + v.id + "</h1>\n";
  // Room for 64 characters and the terminator; snprintf cuts anything longer.
  char sig[65];
  snprintf(sig, sizeof sig, "%s", topo_signature(tc, nullptr));
  o += "<p>Topology <code>" + std::string(sig) + "</code>, " + std::to_string(topo_size(tc)) + " nodes, " +
       std::to_string(topo_w(tc)) + " copies.</p>\n";
  o += "<p>Lines accepted " + std::to_string(v.accepted) + ", refused " + std::to_string(v.refused) +
       ", from peers " + std::to_string(v.replica_accepted) + ".</p>\n";
  o += "<table><tr><th></th><th>node</th><th>address</th><th>state</th><th>peer</th><th>backlog</th>"
       "<th>lines sent</th></tr>\n";
  for (int i = 0; tc && i < tc->host_count; i++) {
    const host_config &h = tc->hc[i];
    char addr[64];
    // The port is held in network byte order, hence ntohs before printing.
    snprintf(addr, sizeof addr, "%s:%u", h.hostname ? h.hostname : "?", unsigned(ntohs(h.net_apiport)));
    // These defaults stay when no peer has the host's id, so a host absent from v.peers is shown
    // as this node, with empty backlog and sent cells.
    std::string peer = "this node", backlog = "", sent = "";
    for (auto &p : v.peers)
      if (p.id == h.id_str) {
        peer = p.up ? "up" : "down";
        backlog = std::to_string(p.backlog);
        sent = std::to_string(p.lines_sent);
      }
    o += std::string("<tr><td style=\"color:") + kColours[i % 10] + "\">&#9632;</td><td><code>" + h.id_str +
         "</code></td><td>" + html_escape(addr) + "</td><td>" + topo_host_state_name(h.active) + "</td><td>" +
         peer + "</td><td>" + backlog + "</td><td>" + sent + "</td></tr>\n";
  }
  o += "</table>\n<h2>Ring</h2>\n<svg width=\"200\" height=\"200\" viewBox=\"0 0 200 200\">"
       "<circle cx=\"100\" cy=\"100\" r=\"80\" fill=\"none\" stroke=\"#ccc\"/>";
  // The ticks are appended through d.svg straight into o, so this call has to come after the
  // circle and before the closing svg tag.
  ring_draw d{&o, tc};
  ring_apply(tc, &d, draw_point);
  o += "</svg>\n</body></html>\n";
  return o;
}

}  // namespace mirvel::node
