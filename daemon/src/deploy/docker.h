#pragma once
// The Docker host provider's ssh side: where it connects and how a
// deployment is named, shared with its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::daemon::deploy::docker {

struct SshTarget {
  std::string host;
  std::string user;
  std::string key_path;
  std::string remote_path;
  std::uint16_t port = 22;
};

// The text as one single-quoted word of a POSIX shell.
std::string shell_word(std::string_view text);

// The platform deploy id of a deployment to `t`: "{host}:{path}" for root
// on port 22 and a path without "_" ("/" written as "_"); otherwise
// "{user}@{host}#{port}:{path}" with "%" and "_" of the path
// percent-encoded first, so that status and logs reach the same folder as
// the same user.
std::string deploy_id_of(const SshTarget& t);
// The target an id names (with `key_path`), or none when it is malformed.
std::optional<SshTarget> target_of(const std::string& id, const std::string& key_path);

}  // namespace corvanta::daemon::deploy::docker
