/*
 * Answers the requests to store, list, delete and rotate a project's bot secrets and to read their
 * audit log. Each handler takes the database first, then the vault key, then a connection, and
 * works on sidekick_secrets or sidekick_secret_audit. Values are sealed before they are written,
 * and no handler here sends a value back. SQLite errors become OrchError inside, and the outer
 * catches turn that or a ready Answered into the response.
 */
#include "sidekick_bots/secrets.h"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "corvanta/bots/secret_vault.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/json_values.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/row_values.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/unicode_case.h"
#include "sidekick_bots/store_access.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

using protocol::WsResponse;
namespace vault = bots::secret_vault;

// Counted in bytes of UTF-8, not characters: a name of 128 two-byte letters is just allowed, one
// of 129 is not.
constexpr std::size_t kMaxKeyNameBytes = 256;
constexpr int kMaxAuditRows = 100;

// The store's errors of the vault: 6006 for a name it refuses, 6007 for a
// name the project does not hold.
persistence::OrchError invalid_name(std::string_view why) {
  return persistence::OrchError(persistence::ErrorCode::BotInvalidConfig, fmt::format("Bot config invalid: {}", why));
}
persistence::OrchError secret_not_found(std::string_view key_name) {
  return persistence::OrchError(persistence::ErrorCode::BotSecretNotFound,
                                fmt::format("Bot secret not found: {}", key_name));
}

// A refusal with its answer ready.
struct Answered {
  // Thrown by vault_key and returned as it stands by each handler, so the text does not get the
  // "Failed to ..." prefix that store::failed is given.
  WsResponse response;
};

// The vault key, derived on the first secret request and kept for the
// daemon's life (the key file never changes under a running daemon). Every
// secret request, a listing too, makes the vault before it looks at its
// arguments: the first request of any kind makes the key file, and a key
// file that cannot be made is answered with the vault's own text whatever
// the request and its arguments.
std::string vault_key(DaemonState&) {
  // A function-local static is built once, even when the first requests arrive on several threads
  // at the same time.
  static vault::BotSecretVault the_vault;
  try {
    return the_vault.key();
  } catch (const std::runtime_error& e) {  // a file system or vault failure alike
    throw Answered{protocol::error_response(
        500, fmt::format("Failed to initialize secret vault: {}", persistence::error_from_io(e.what()).text()), true)};
  }
}

// Runs before the value is sealed and before a connection is taken, so a refused name costs no
// database work.
void check_key_name(const std::string& name) {
  if (name.empty()) throw invalid_name("Secret key name cannot be empty");
  if (name.size() > kMaxKeyNameBytes) throw invalid_name("Secret key name too long (max 256)");
  for (std::size_t i = 0; i < name.size();) {
    // next_code_point moves i on, which is why the loop has no step of its own. Testing whole code
    // points lets letters outside ASCII pass, where a test byte by byte would split them.
    const char32_t c = text::next_code_point(name, i);
    if (c != U'_' && !text::is_alphanumeric(c))
      throw invalid_name("Secret key name must be alphanumeric with underscores only");
  }
}

// Writes the scope as one text column, the form that scope_of and the filter in
// handle_list_bot_secrets take apart. The prefixes must stay the same in all three places.
std::string scope_text(const protocol::StoreBotSecretData& r) {
  if (r.scope == "bot_only" && r.bot_id) return "bot_only:" + *r.bot_id;
  if (r.scope == "global") return "global";
  return "project:" + r.project_id;
}

protocol::SecretScope scope_of(const std::string& stored) {
  // Cuts at the prefix length, 8 here and 9 for "bot_only:", so "project:p1" gives "p1".
  if (stored.starts_with("project:"))
    return protocol::SecretScope{protocol::SecretScope::Kind::ProjectBots, {}, stored.substr(8)};
  if (stored.starts_with("bot_only:"))
    return protocol::SecretScope{protocol::SecretScope::Kind::BotOnly, stored.substr(9), {}};
  return protocol::SecretScope{protocol::SecretScope::Kind::Global, {}, {}};
}

// Text other than the three named operations reads as Read, so such an audit row is still listed.
protocol::SecretOperation operation_of(const std::string& stored) {
  if (stored == "write") return protocol::SecretOperation::Write;
  if (stored == "delete") return protocol::SecretOperation::Delete;
  if (stored == "rotate") return protocol::SecretOperation::Rotate;
  return protocol::SecretOperation::Read;
}

// Turns the vault's error into an OrchError, the type the handlers catch; a VaultError would
// otherwise pass through their catch clauses.
vault::SealedSecret seal(const std::string& key, const std::string& value) {
  try {
    return vault::encrypt_secret(key, value);
  } catch (const vault::VaultError& e) {
    throw persistence::error_bot_cage("vault", e.what());
  }
}

// Binds by pointer and length because sealed bytes may contain zeros, at which a C string would
// end.
void bind_blob(SQLite::Statement& s, int index, const std::string& bytes) {
  s.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

// A row that does not read as the record needs is left out.
std::optional<protocol::SecretMetadata> read_secret_metadata_row(const SQLite::Statement& row) {
  try {
    protocol::SecretMetadata m;
    // Columns are read by position, so the numbers here must follow the SELECT in
    // handle_list_bot_secrets.
    m.key = sqlite::text(row, 0);
    m.scope = scope_of(sqlite::text(row, 1));
    m.created_at = persistence::stored_time_or_now(sqlite::text(row, 2));
    m.last_accessed_at = persistence::stored_time_or_none(sqlite::optional_text(row, 3));
    const std::int64_t count = sqlite::int64(row, 4);
    // The record's count is unsigned: -1 would turn into 18446744073709551615, so the row is
    // dropped instead.
    if (count < 0) return std::nullopt;
    m.access_count = static_cast<std::uint64_t>(count);
    return m;
  } catch (const sqlite::ColumnError&) {
    return std::nullopt;
  }
}

std::optional<protocol::SecretAccessLog> read_secret_audit_row(const SQLite::Statement& row) {
  try {
    protocol::SecretAccessLog e;
    // Positions follow the SELECT in handle_get_bot_secret_audit, where key_name comes from the
    // joined secret and the other columns from the audit row.
    e.key = sqlite::text(row, 0);
    e.bot_id = sqlite::text(row, 1);
    e.operation = operation_of(sqlite::text(row, 2));
    e.timestamp = persistence::stored_time_or_now(sqlite::text(row, 3));
    e.granted = sqlite::boolean(row, 4);
    e.reason = sqlite::optional_text(row, 5);
    return e;
  } catch (const sqlite::ColumnError&) {
    // One unreadable row costs only itself; the rest of the log is still answered.
    return std::nullopt;
  }
}

}  // namespace

WsResponse handle_store_bot_secret(DaemonState& state, const protocol::StoreBotSecretData& r) {
  try {
    // a daemon without its database keeps no secrets: no key file is made for it
    auto& database = store::orchestration_db(state);
    const std::string key = vault_key(state);
    const std::string scope = scope_text(r);
    check_key_name(r.key);
    // Sealed before the transaction opens, so encryption does not lengthen the time the write lock
    // is held.
    const auto sealed = seal(key, r.value);
    auto conn = persistence::get_connection(database);
    try {
      // the index on (project, name) is not unique: the old row goes in the
      // same transaction, so concurrent stores leave exactly one
      sqlite::ImmediateTransaction tx(*conn);
      // The match ignores scope and bot: a project holds one secret per name, and storing "TOKEN"
      // for one bot replaces a "TOKEN" stored for another.
      SQLite::Statement del(*conn, "DELETE FROM sidekick_secrets WHERE project_id = ?1 AND key_name = ?2");
      del.bind(1, r.project_id);
      del.bind(2, r.key);
      del.exec();
      SQLite::Statement ins(*conn,
                            "INSERT INTO sidekick_secrets (bot_id, project_id, key_name, ciphertext, nonce, scope, "
                            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      // Without a bot id the column is bound as NULL rather than as an empty text.
      sqlite::bind_optional(ins, 1, r.bot_id);
      ins.bind(2, r.project_id);
      ins.bind(3, r.key);
      bind_blob(ins, 4, sealed.ciphertext);
      bind_blob(ins, 5, sealed.nonce);
      ins.bind(6, scope);
      ins.bind(7, persistence::format_utc_time(persistence::utc_now()));
      ins.exec();
      // Leaving the block by an exception skips this, so a failed insert does not lose the old
      // row.
      tx.commit();
    } catch (const SQLite::Exception& e) {
      // Translated here so that the outer catch has one error type to answer for database, name
      // and vault failures.
      throw persistence::error_from_sqlite(e);
    }
  } catch (const Answered& a) {
    return a.response;
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to store secret", e);
  }
  // Reached only after the commit. The line names project and key; the value must stay out of it.
  store::logger().info("Stored bot secret: project={}, key={} (value not logged)", r.project_id, r.key);
  return protocol::ok_response(fmt::format("Secret '{}' stored", r.key));
}

WsResponse handle_list_bot_secrets(DaemonState& state, const std::optional<std::string>& bot_id,
                                   const std::string& project_id) {
  try {
    auto& database = store::orchestration_db(state);
    // Called for its effect alone: the listing reads no ciphertext and needs no key.
    vault_key(state);
    auto conn = persistence::get_connection(database);
    try {
      // with a bot: everything of the project except another bot's own
      std::string sql =
          "SELECT key_name, scope, created_at, last_accessed_at, access_count FROM sidekick_secrets "
          "WHERE project_id = ?1";
      // SQLite's substr counts from 1, so the prefix takes characters 1 to 9 and the bot id starts
      // at 10. For bot b1, 'bot_only:b1' and 'project:p1' stay in and 'bot_only:b2' is left out.
      if (bot_id) sql += " AND NOT (substr(scope, 1, 9) = 'bot_only:' AND substr(scope, 10) <> ?2)";
      sql += " ORDER BY key_name";
      SQLite::Statement rows(*conn, sql);
      rows.bind(1, project_id);
      // Bound under the same condition that put ?2 into the text, since binding a parameter the
      // statement lacks is an error.
      if (bot_id) rows.bind(2, *bot_id);
      // The reader gives nullopt for a row it cannot use, which leaves the row out of the list.
      auto secrets = store::collect<protocol::SecretMetadata>(rows, read_secret_metadata_row);
      return WsResponse{{protocol::ResponseKind::BotSecretList, protocol::BotSecretListData{std::move(secrets)}}};
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const Answered& a) {
    return a.response;
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to list secrets", e);
  }
}

WsResponse handle_delete_bot_secret(DaemonState& state, const std::string& project_id, const std::string& key) {
  try {
    auto& database = store::orchestration_db(state);
    vault_key(state);
    auto conn = persistence::get_connection(database);
    int removed = 0;
    try {
      SQLite::Statement del(*conn, "DELETE FROM sidekick_secrets WHERE key_name = ?1 AND project_id = ?2");
      del.bind(1, key);
      del.bind(2, project_id);
      // exec returns the number of rows deleted, the only sign of whether the name existed, since
      // deleting nothing is no error in SQL.
      removed = del.exec();
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
    // An OrchError thrown on purpose, so an unknown name takes the same way to the answer as a
    // database failure.
    if (removed == 0) throw secret_not_found(key);
  } catch (const Answered& a) {
    return a.response;
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to delete secret", e);
  }
  store::logger().info("Deleted bot secret: project={}, key={}", project_id, key);
  return protocol::ok_response(fmt::format("Secret '{}' deleted", key));
}

WsResponse handle_rotate_bot_secret(DaemonState& state, const protocol::RotateBotSecretData& r) {
  try {
    // a daemon without its database keeps no secrets: no key file is made for it
    auto& database = store::orchestration_db(state);
    const std::string key = vault_key(state);
    auto conn = persistence::get_connection(database);
    try {
      // the new value and its audit row stand or fall together
      sqlite::ImmediateTransaction tx(*conn);
      SQLite::Statement find(*conn, "SELECT id FROM sidekick_secrets WHERE key_name = ?1 AND project_id = ?2");
      find.bind(1, r.key);
      find.bind(2, r.project_id);
      // Passes the SQLite catch below and reaches the OrchError one; nothing has been written by
      // then.
      if (!find.executeStep()) throw secret_not_found(r.key);
      const std::int64_t id = find.getColumn(0).getInt64();
      const auto sealed = seal(key, r.new_value);
      // Updates in place, unlike a store, which deletes and inserts: the row keeps its id, scope
      // and created_at, and audit rows that point to the id still find it.
      SQLite::Statement up(
          *conn, "UPDATE sidekick_secrets SET ciphertext = ?1, nonce = ?2, last_accessed_at = ?3 WHERE id = ?4");
      // Ciphertext and nonce belong together, since decryption needs the nonce used for sealing;
      // one must not be written without the other.
      bind_blob(up, 1, sealed.ciphertext);
      bind_blob(up, 2, sealed.nonce);
      up.bind(3, persistence::format_utc_time(persistence::utc_now()));
      up.bind(4, id);
      up.exec();
      SQLite::Statement audit(*conn,
                              "INSERT INTO sidekick_secret_audit (secret_id, bot_id, operation, granted, reason, "
                              "timestamp) VALUES (?1, ?2, 'rotate', 1, NULL, ?3)");
      audit.bind(1, id);
      // A rotation that names no bot is recorded under "system", so the audit row has an actor in
      // either case.
      audit.bind(2, r.bot_id.value_or("system"));
      audit.bind(3, persistence::format_utc_time(persistence::utc_now()));
      audit.exec();
      tx.commit();
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const Answered& a) {
    return a.response;
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to rotate secret", e);
  }
  store::logger().info("Rotated bot secret: project={}, key={}", r.project_id, r.key);
  return protocol::ok_response(fmt::format("Secret '{}' rotated", r.key));
}

WsResponse handle_get_bot_secret_audit(DaemonState& state, const std::optional<std::string>& bot_id,
                                       const std::string& project_id) {
  try {
    auto& database = store::orchestration_db(state);
    vault_key(state);
    auto conn = persistence::get_connection(database);
    try {
      // Audit rows hold no project or key name, so both come through the join. Being an inner
      // join, it lists an entry only while a secret with its id exists.
      std::string sql =
          "SELECT s.key_name, a.bot_id, a.operation, a.timestamp, a.granted, a.reason FROM sidekick_secret_audit a "
          "JOIN sidekick_secrets s ON s.id = a.secret_id WHERE s.project_id = ?1";
      if (bot_id) sql += " AND a.bot_id = ?2";
      // Newest first, so the limit cuts off the oldest entries. The number is a constant of this
      // code and no request input, hence written straight into the text.
      sql += fmt::format(" ORDER BY a.timestamp DESC LIMIT {}", kMaxAuditRows);
      SQLite::Statement rows(*conn, sql);
      rows.bind(1, project_id);
      if (bot_id) rows.bind(2, *bot_id);
      auto entries = store::collect<protocol::SecretAccessLog>(rows, read_secret_audit_row);
      return WsResponse{{protocol::ResponseKind::BotSecretAudit, protocol::BotSecretAuditData{std::move(entries)}}};
    } catch (const SQLite::Exception& e) {
      throw persistence::error_from_sqlite(e);
    }
  } catch (const Answered& a) {
    return a.response;
  } catch (const persistence::OrchError& e) {
    return store::failed("Failed to get secret audit log", e);
  }
}

}  // namespace corvanta::daemon::sidekick_bots
