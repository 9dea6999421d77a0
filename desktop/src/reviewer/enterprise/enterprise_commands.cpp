/*
 * Answers the enterprise commands of one organisation: sign-in configuration and test, SCIM token,
 * audit export, data region, IP allow-list and key rotation. A command refuses an empty org id
 * before it logs, touches shared state or opens the database. Settings live in the EnterpriseState
 * collections, each locked in a short block that ends before the JSON answer is built. The
 * allow-list is also written to the state database, and its stored row, not the memory copy, is
 * what a read answers. A sign-in test needs an earlier sso_set_config for the same org, since it
 * takes the provider's address from that record.
 */
#include "reviewer/enterprise/enterprise_commands.h"

#include <fmt/format.h>
#include <zlib.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/reviewer/store.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/markup.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/utf8.h"
#include "reviewer/enterprise/truncate.h"

namespace corvanta::desktop::reviewer::enterprise {
namespace {

namespace ent = corvanta::reviewer::enterprise;

auto& logger() { return log::logger("corvanta_desktop::reviewer::enterprise"); }

// For fixed texts, which go out uncut; texts that hold a lower layer's words or the caller's input
// go through fail_lower.
[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }
// A lower layer's text, cut for the front end.
[[noreturn]] void fail_lower(std::string_view text) { fail(truncate_message(text)); }

// Called ahead of the log line, so a refused call leaves no event and changes nothing. An unknown
// or blank org id passes, as ids are not looked up here.
void require_org(std::string_view org_id) {
  if (org_id.empty()) fail("org_id must not be empty");
}

// The state database, brought to the current schema: a fresh machine's
// first call finds every table.
std::shared_ptr<database::StateDatabase> open_state_db() {
  try {
    return corvanta::reviewer::store::open_state_db();
  } catch (const corvanta::reviewer::store::NoHomeDirectory&) {
    // A fixed text stands in for the store's own; other failures keep their words, cut to length.
    fail("could not locate home directory");
  } catch (const std::exception& e) {
    fail_lower(e.what());
  }
}

// DEFLATE without zlib's header and checksum, as the redirect binding asks.
std::string raw_deflate(std::string_view data) {
  z_stream z{};
  // The negative window size makes zlib write a bare stream with a 32 KiB window; plain 15 would
  // add the two-byte header and the checksum.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate could not start");
  // deflateBound, asked after the set-up above, gives the largest size this input can take, so one
  // deflate call with Z_FINISH can end the stream and no output loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // zlib declares its input pointer without const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case and is cut to the bytes written. The stream is ended
  // before rc is looked at, so that the throw below does not leak zlib's state.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// Trailing slashes go because authn_request appends a path that starts with one. A value of
// slashes alone becomes empty and falls back to the default, as an unset variable does.
std::string sso_service_base() {
  std::string base = text::utf8_env(kSsoServiceUrlVariable).value_or("");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string(kDefaultSsoServiceUrl) : base;
}

// The pair holds the entity id first and the sign-in address second. Without a record the same
// keys are written with null values, so the front end meets one shape in both cases.
std::string sso_view(std::string_view org_id, const std::optional<std::pair<std::string, std::string>>& found) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("orgId").value(org_id);
  if (found)
    w.key("entityId").value(found->first).key("ssoUrl").value(found->second).key("configured").value(true);
  else
    w.key("entityId").null().key("ssoUrl").null().key("configured").value(false);
  w.end_object();
  return out;
}

// The answer of commands that return one value: key "region" with value "eu" for org "a" gives
// {"orgId":"a","region":"eu"}.
std::string org_and(std::string_view org_id, std::string_view key, std::string_view value) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("orgId").value(org_id).key(key).value(value).end_object();
  return out;
}

std::string allowlist_view(std::string_view org_id, const std::vector<std::string>& cidrs) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("orgId").value(org_id).key("cidrs").begin_array();
  for (const auto& c : cidrs) w.value(c);
  w.end_array().end_object();
  return out;
}

// This is the form kept in cidrs_json. stored_allowlist accepts nothing but an array of strings,
// so the two must change together.
std::string compact_array(const std::vector<std::string>& items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& c : items) w.value(c);
  w.end_array();
  return out;
}

// The stored list, or none for every way it cannot be read.
std::vector<std::string> stored_allowlist(std::string_view org_id) {
  try {
    auto db = corvanta::reviewer::store::open_state_db();
    std::optional<std::string> text;
    db->transaction([&](SQLite::Database& conn) {
      // ip_allowlist_set creates the table on demand, so it may be absent here. Without this
      // return, preparing the SELECT would throw, and a list never set would be logged as a read
      // failure.
      if (!conn.tableExists("reviewer_ip_allowlists")) return;
      SQLite::Statement q(conn, "SELECT cidrs_json FROM reviewer_ip_allowlists WHERE org_id = ?1");
      q.bind(1, std::string(org_id));
      if (q.executeStep()) text = sqlite::text(q, 0);
    });
    if (!text) return {};
    auto value = json::parse(*text);
    if (!value || !value->is_array()) return {};
    std::vector<std::string> cidrs;
    for (const json::Value& v : value->as_array()) {
      // One element of another type drops the whole list, so a caller never gets part of it: ["a",
      // 5] reads as empty.
      if (!v.is_string()) return {};
      cidrs.push_back(v.as_string());
    }
    return cidrs;
  } catch (const std::exception& e) {
    // Thrown failures alone reach this line; a row that is not an array of strings has returned
    // empty above without a log entry.
    logger().debug("allow-list not read: {}", e.what());
    return {};
  }
}

}  // namespace

std::string authn_request(std::string_view request_id, std::string_view issue_instant, std::string_view destination,
                          std::string_view service_base) {
  // The escaped base is used twice, in the consumer address and as the Issuer. Each value is
  // escaped because, for one, an ampersand in an address's query would leave the XML malformed.
  const std::string base = text::markup_escaped(service_base);
  return fmt::format(
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"\n"
      "               ID=\"{}\"\n"
      "               Version=\"2.0\"\n"
      "               IssueInstant=\"{}\"\n"
      "               Destination=\"{}\"\n"
      "               AssertionConsumerServiceURL=\"{}/reviewer/sso/callback\">\n"
      "               <saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">\n"
      "                   {}\n"
      "               </saml:Issuer>\n"
      "           </samlp:AuthnRequest>",
      text::markup_escaped(request_id), text::markup_escaped(issue_instant), text::markup_escaped(destination), base,
      base);
}

std::string sso_set_config(EnterpriseState& state, std::string_view org_id, std::string_view metadata_url,
                           std::string_view entity_id) {
  require_org(org_id);
  if (metadata_url.empty()) fail("metadata_url must not be empty");
  if (entity_id.empty()) fail("entity_id must not be empty");
  logger().info("reviewer_sso_set_config org_id={}", org_id);
  {
    std::lock_guard lock(state.sso_configs->mutex);
    auto& list = state.sso_configs->value;
    // Removal and append share one lock, so no reader sees the org without a record or with two.
    std::erase_if(list, [&](const SsoConfig& c) { return c.org_id == org_id; });
    list.push_back(SsoConfig{std::string(org_id), std::string(entity_id), std::string(metadata_url), {}, {}, {}});
  }
  return sso_view(org_id, std::pair{std::string(entity_id), std::string(metadata_url)});
}

std::string sso_get_config(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_sso_get_config org_id={}", org_id);
  // The two texts are copied out under the lock, so the answer is built after its release.
  std::optional<std::pair<std::string, std::string>> found;
  {
    std::lock_guard lock(state.sso_configs->mutex);
    for (const SsoConfig& c : state.sso_configs->value)
      if (c.org_id == org_id) {
        found.emplace(c.entity_id, c.metadata_url);
        break;
      }
  }
  return sso_view(org_id, found);
}

// Makes no network call: it only builds the address that the front end can open.
std::string sso_test(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_sso_test org_id={}", org_id);
  std::optional<std::string> address;
  {
    std::lock_guard lock(state.sso_configs->mutex);
    // the last record of the org wins, as a lookup table built from the list would
    for (const SsoConfig& c : state.sso_configs->value)
      if (c.org_id == org_id) address = c.metadata_url;
  }
  // Thrown after the lock's block. The org id comes from the caller and may be long, hence the
  // cut.
  if (!address) fail_lower(fmt::format("IdP metadata not found for org: {}", org_id));
  // An XML ID may not begin with a digit, as a UUID can; the prefix starts it with an underscore.
  const std::string document = authn_request("_corvanta_" + crypto::new_uuid(),
                                             text::now_rfc3339({.fraction_digits = 0}), *address, sso_service_base());
  // The order is fixed by the binding: deflate, then Base64, then percent-encoding. The last step
  // is needed because Base64 uses '+', '/' and '=', which a query could misread.
  const std::string encoded = http::query_value(crypto::base64_encode(raw_deflate(document)));
  // an address that has a query already takes the request as one more pair
  const char joiner = address->find('?') == std::string::npos ? '?' : '&';
  return org_and(org_id, "loginUrl", fmt::format("{}{}SAMLRequest={}", *address, joiner, encoded));
}

std::string scim_generate_token(std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_scim_generate_token org_id={}", org_id);
  // A UUID's text is 32 hex digits and 4 hyphens, so two make 72 characters and 64 remain without
  // the hyphens. The token goes into the answer but not into the log.
  std::string token = crypto::new_uuid() + crypto::new_uuid();
  std::erase(token, '-');
  return org_and(org_id, "token", token);
}

// The limit has no name because the empty answer makes no use of it.
std::string scim_list_events(std::string_view org_id, std::optional<std::uint32_t>) {
  require_org(org_id);
  logger().info("reviewer_scim_list_events org_id={}", org_id);
  return "[]";
}

std::string audit_export(std::string_view org_id, std::string_view from, std::string_view to) {
  require_org(org_id);
  if (from.empty() || to.empty()) fail("from and to must not be empty");
  logger().info("reviewer_audit_export org_id={} from={} to={}", org_id, from, to);
  auto db = open_state_db();
  std::vector<ent::AuditEntry> entries;
  try {
    db->transaction([&](SQLite::Database& conn) {
      // Both bounds are inclusive and bound as text, so they must be written in the same format as
      // ts. A bare day given as the upper bound sorts before any longer timestamp that starts with
      // it, which leaves that day's rows out.
      SQLite::Statement q(conn,
                          "SELECT seq, org_id, ts, actor, action, resource, result, prev_hash, hash "
                          "FROM reviewer_audit_log WHERE org_id = ?1 AND ts >= ?2 AND ts <= ?3 ORDER BY seq ASC");
      q.bind(1, std::string(org_id));
      q.bind(2, std::string(from));
      q.bind(3, std::string(to));
      while (q.executeStep()) {
        ent::AuditEntry e;
        const std::int64_t seq = sqlite::int64(q, 0);
        // SQLite integers are signed while seq is not: -1 would turn into the largest 64-bit
        // number. The throw ends the export rather than skipping the row.
        if (seq < 0) throw std::runtime_error(fmt::format("Integer {} out of range at index 0", seq));
        e.seq = static_cast<std::uint64_t>(seq);
        // The pointers follow the SELECT's columns 1 to 8, right after seq at 0. A change to the
        // column list needs the same change here.
        std::string* texts[] = {&e.org_id, &e.ts, &e.actor, &e.action, &e.resource, &e.result, &e.prev_hash, &e.hash};
        for (int i = 0; i < 8; ++i) *texts[i] = sqlite::text(q, i + 1);
        entries.push_back(std::move(e));
      }
    });
  } catch (const std::exception& e) {
    fail_lower(e.what());
  }
  try {
    std::string out;
    // The exported lines are wrapped as one JSON string, so their line breaks are escaped and the
    // answer stays a single JSON value.
    json::write_string(out, ent::export_audit_log(entries));
    return out;
  } catch (const ent::AuditError& e) {
    fail_lower(e.what());
  }
}

std::string residency_get(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_residency_get org_id={}", org_id);
  // An org with no stored region answers "us". The lookup uses find, so asking does not add an
  // entry for it.
  Region region = Region::us;
  {
    std::lock_guard lock(state.residency->mutex);
    if (auto it = state.residency->value.find(std::string(org_id)); it != state.residency->value.end())
      region = it->second;
  }
  return org_and(org_id, "region", region_text(region));
}

std::string residency_set(EnterpriseState& state, std::string_view org_id, std::string_view region) {
  require_org(org_id);
  if (region.empty()) fail("region must not be empty");
  logger().info("reviewer_residency_set org_id={} region={}", org_id, region);
  // The match is exact: "eu" is accepted, "EU" is refused. The answer can therefore repeat the
  // given text, which equals region_text of the result.
  const auto r = region_from_text(region);
  if (!r) fail_lower(fmt::format("Unknown region: {}", region));
  {
    std::lock_guard lock(state.residency->mutex);
    state.residency->value.insert_or_assign(std::string(org_id), *r);
  }
  return org_and(org_id, "region", region);
}

std::string ip_allowlist_get(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_ip_allowlist_get org_id={}", org_id);
  // Read before the lock is taken, since a collection's lock must not be held across a database
  // call.
  const std::vector<std::string> cidrs = stored_allowlist(org_id);
  {
    std::lock_guard lock(state.ip_allowlists->mutex);
    try {
      ent::set_ip_allowlist(state.ip_allowlists->value, IpAllowlist{std::string(org_id), cidrs});
    } catch (const ent::EnterpriseError&) {
      // a stored list that no longer validates leaves the mirror as it was
    }
  }
  // Answers the stored list even when validation kept it out of the mirror.
  return allowlist_view(org_id, cidrs);
}

std::string ip_allowlist_set(EnterpriseState& state, std::string_view org_id, const std::vector<std::string>& cidrs) {
  require_org(org_id);
  logger().info("reviewer_ip_allowlist_set org_id={} cidr_count={}", org_id, cidrs.size());
  try {
    // Called for its check alone, the result being dropped. It comes before the database is
    // opened, so a bad list changes neither the table nor the mirror.
    ent::parse_cidr_list(cidrs);
  } catch (const ent::EnterpriseError& e) {
    fail_lower(e.what());
  }
  auto db = open_state_db();
  try {
    db->transaction([&](SQLite::Database& conn) {
      conn.exec("CREATE TABLE IF NOT EXISTS reviewer_ip_allowlists (org_id TEXT PRIMARY KEY, cidrs_json TEXT NOT NULL)");
      // org_id is the primary key, so a second call for an org replaces its whole list instead of
      // adding a row.
      SQLite::Statement q(conn,
                          "INSERT INTO reviewer_ip_allowlists (org_id, cidrs_json) VALUES (?1, ?2) "
                          "ON CONFLICT(org_id) DO UPDATE SET cidrs_json = excluded.cidrs_json");
      q.bind(1, std::string(org_id));
      q.bind(2, compact_array(cidrs));
      q.exec();
    });
  } catch (const std::exception& e) {
    fail_lower(e.what());
  }
  {
    std::lock_guard lock(state.ip_allowlists->mutex);
    try {
      // The mirror follows the database: when the write above fails, the memory copy stays as it
      // was.
      ent::set_ip_allowlist(state.ip_allowlists->value, IpAllowlist{std::string(org_id), cidrs});
    } catch (const ent::EnterpriseError& e) {
      fail_lower(e.what());
    }
  }
  return allowlist_view(org_id, cidrs);
}

std::string key_rotation_status(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_key_rotation_status org_id={}", org_id);
  std::optional<std::uint32_t> active;
  try {
    // A KeyRingError is taken as "no key yet", which leaves the version unset and is no failure of
    // the command.
    active = ent::current_key_version(*state.key_ring, org_id).version;
  } catch (const ent::KeyRingError&) {
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("orgId").value(org_id).key("activeVersion").value(active);
  // The total is the active version's number, not a count of the ring: version 3 answers 3, and no
  // key answers null with a total of 0.
  w.key("totalKeys").value(static_cast<std::uint64_t>(active.value_or(0))).end_object();
  return out;
}

std::string rotate_key(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_rotate_key org_id={}", org_id);
  // Rotates before the history lock is taken. If it throws, no record is added.
  const ent::RotationOutcome outcome = ent::rotate_key(*state.key_ring, org_id);
  {
    std::lock_guard lock(state.rotation_history->mutex);
    state.rotation_history->value.push_back(RotationRecord{
        std::string(org_id), outcome.new_version, outcome.rows_rotated, text::now_rfc3339({.fraction_digits = 0})});
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("orgId").value(org_id).key("newVersion").value(outcome.new_version);
  w.key("rowsRotated").value(outcome.rows_rotated).end_object();
  return out;
}

std::string key_rotation_history(EnterpriseState& state, std::string_view org_id) {
  require_org(org_id);
  logger().info("reviewer_key_rotation_history org_id={}", org_id);
  // Matching records are copied under the lock and written after it, in the order they were
  // appended. An org without rotations answers [].
  std::vector<RotationRecord> records;
  {
    std::lock_guard lock(state.rotation_history->mutex);
    for (const RotationRecord& r : state.rotation_history->value)
      if (r.org_id == org_id) records.push_back(r);
  }
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const RotationRecord& r : records) {
    w.begin_object().key("orgId").value(r.org_id).key("newVersion").value(r.new_version);
    w.key("rowsRotated").value(r.rows_rotated).key("rotatedAt").value(r.rotated_at).end_object();
  }
  w.end_array();
  return out;
}

}  // namespace corvanta::desktop::reviewer::enterprise
