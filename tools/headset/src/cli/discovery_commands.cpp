// discover and probe: the commands that find servers rather than talk to one.
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "morvane_headset/discovery.h"

namespace morvane_headset::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Each byte becomes two lowercase hex digits, in order, so an N-byte array gives a 2N-character
// string; the three-char buffer holds the two digits plus the terminator snprintf writes. Example:
// {0x0a, 0xff} gives "0aff".
template <std::size_t N>
std::string hex_bytes(const std::array<std::uint8_t, N>& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

std::vector<std::string> endpoint_texts(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> texts;
  for (const Endpoint& endpoint : endpoints) texts.push_back(endpoint.text());
  return texts;
}

// A separator goes in only once `out` is non-empty, so there is no leading space. An empty list
// prints "none" rather than leaving the field blank in the text report.
std::string joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : " ") + text;
  return out;
}

const char* yes_no(bool value) { return value ? "yes" : "no"; }

// The proofs are reported one by one only when exactly one of them matches. The both-true and
// both-false cases each collapse into a single verdict.
std::string password_verdict(const ProofCheck& check) {
  if (check.both()) return "matches (both proofs)";
  if (!check.proof1 && !check.proof2) return "does not match";
  return std::string("proofs disagree: proof 1 ") + (check.proof1 ? "matches" : "does not match") + ", proof 2 " +
         (check.proof2 ? "matches" : "does not match");
}

// Byte arrays go out as hex strings. The "password" object is present only when a password was
// given, so its absence means no check was asked for, not that a check failed.
nlohmann::json announce_json(const HeardAnnounce& heard, const std::optional<std::string>& password) {
  const ServerAnnounce& a = heard.announce;
  nlohmann::json json = {
      {"from", heard.from},
      {"name", a.name},
      {"server_id", a.server_id},
      {"installation_uuid", hex_bytes(a.installation_uuid)},
      {"deletable", a.deletable},
      {"modifiable_from_vr", a.modifiable_from_vr},
      {"remote_link_enabled", a.remote_link_enabled},
      {"tcp", endpoint_texts(a.tcp)},
      {"udp", endpoint_texts(a.udp)},
      {"proof1", hex_bytes(a.proof1)},
      {"proof2", hex_bytes(a.proof2)},
  };
  if (password) {
    const ProofCheck check = check_password(a, *password);
    json["password"] = {{"proof1", check.proof1}, {"proof2", check.proof2}, {"matches", check.both()}};
  }
  return json;
}

// An empty server id prints as "(none)". The flush at the end makes each server show as soon as it
// is heard, during a listen that can last many seconds.
void print_announce(const HeardAnnounce& heard, const std::optional<std::string>& password, std::ostream& out) {
  const ServerAnnounce& a = heard.announce;
  out << "server \"" << a.name << "\" id " << (a.server_id.empty() ? "(none)" : a.server_id) << " from " << heard.from
      << '\n'
      << "  installation " << hex_bytes(a.installation_uuid) << '\n'
      << "  tcp: " << joined(endpoint_texts(a.tcp)) << '\n'
      << "  udp: " << joined(endpoint_texts(a.udp)) << '\n'
      << "  deletable " << yes_no(a.deletable) << ", modifiable from VR " << yes_no(a.modifiable_from_vr)
      << ", remote link " << yes_no(a.remote_link_enabled) << '\n';
  if (password) out << "  password " << password_verdict(check_password(a, *password)) << '\n';
  out << std::flush;
}

// %g keeps whole numbers short: 10 prints "10" and 0.5 prints "0.5".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

int run_discover(const Options& options, std::ostream& out, std::ostream& err) {
  Result<AnnounceListener> listener = AnnounceListener::open(options.listen_address, options.announce_port);
  if (!listener) {
    err << listener.error() << '\n';
    return kExitFailure;
  }
  // The fractional --seconds value is converted to the steady clock's duration once. The same
  // deadline is handed to every next() call, so the whole listen is bounded however many announces
  // arrive.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::set<std::string> servers;
  std::set<std::string> warnings;
  for (;;) {
    Heard heard = listener->next(deadline);
    // A HeardNothing result ends the listen. The listener's error string is checked after the loop
    // to tell a failure from a quiet end.
    if (std::holds_alternative<HeardNothing>(heard)) break;
    // A malformed datagram from the same sender with the same message is warned about only once,
    // because the full warning text is the set key.
    if (const auto* bad = std::get_if<HeardMalformed>(&heard)) {
      const std::string warning = "warning: " + bad->from + ": " + bad->message;
      if (warnings.insert(warning).second) err << warning << '\n';
      continue;
    }
    const auto& announce = std::get<HeardAnnounce>(heard);
    // Servers are deduplicated on server id plus installation UUID. Repeated announces are
    // dropped, but two installations that share an id are both printed.
    if (!servers.insert(announce.announce.server_id + "/" + hex_bytes(announce.announce.installation_uuid)).second) {
      continue;
    }
    if (options.json) {
      out << announce_json(announce, options.password).dump() << std::endl;
    } else {
      print_announce(announce, options.password, out);
    }
  }
  // A listener error means exit status 1 even if some servers were already printed.
  if (!listener->error().empty()) {
    err << listener->error() << '\n';
    return kExitFailure;
  }
  // Hearing no valid announce before the deadline counts as a failure, even when malformed
  // datagrams arrived.
  if (servers.empty()) {
    err << "no server announced itself within " << seconds_text(options.seconds) << " s\n";
    return kExitFailure;
  }
  return kExitOk;
}

int run_probe(const Options& options, std::ostream& out, std::ostream& err) {
  Result<ProbeOutcome> outcome = probe_server(options.host, options.udp_port, options.timeout);
  if (!outcome) {
    err << outcome.error() << '\n';
    return kExitFailure;
  }
  for (const std::string& warning : outcome->warnings) err << "warning: " << warning << '\n';
  if (options.json) {
    // "announce" is always present in the JSON and is null when none was heard, so scripts can
    // test it directly.
    nlohmann::json json = {{"server", outcome->server}, {"replied", outcome->replied}, {"announce", nullptr}};
    if (outcome->announce) json["announce"] = announce_json(*outcome->announce, options.password);
    out << json.dump() << '\n';
  } else {
    out << "probe of " << outcome->server << ": " << (outcome->replied ? "replied" : "no reply") << '\n';
    if (outcome->announce) print_announce(*outcome->announce, options.password, out);
  }
  // The timeout is turned back into seconds for the message: 10000 ms prints as "10".
  const std::string within = " from " + outcome->server + " within " +
                             seconds_text(std::chrono::duration<double>(options.timeout).count()) + " s";
  if (!outcome->replied) err << "no probe reply" << within << '\n';
  if (!outcome->announce) err << "no announce" << within << '\n';
  // Success needs both a reply and an announce; each missing piece was reported on its own line
  // above.
  return outcome->replied && outcome->announce ? kExitOk : kExitFailure;
}

}  // namespace morvane_headset::cli
