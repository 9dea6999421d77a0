// Railway: everything goes through its GraphQL endpoint. A deploy uploads
// nothing: it finds or creates a project and a service (from a repository
// or an image) and asks for a redeploy; the platform deploy id is
// "{project id}:{service id}".

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"
#include "deploy/provider_records.h"
#include "deploy/providers.h"

namespace corvanta::daemon::deploy {

namespace {

// Starts Railway deployments and reports on them, with one private GraphQL helper carrying each
// exchange. A deploy settles the project first, then the service inside it, then asks for a
// redeploy, because each step needs the id from the one before. It returns as soon as the redeploy
// is accepted, with the status Queued. Later calls split the returned id back into project and
// service and look up a deployment from those. Failures of transport, HTTP status or answer
// content all surface as DeployError, so callers of the helper deal with a single kind of error.
spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy::railway"); }

// The documents go as they always have, byte for byte.
constexpr std::string_view kTokenDocument = "query { me { id } }";
// Asks for a single deployment (`first: 1`), because get_status looks at the first edge and
// nothing else.
constexpr std::string_view kStatusDocument = R"doc(
            query($projectId: String!, $serviceId: String!) {
                deployments(
                    input: {
                        projectId: $projectId,
                        serviceId: $serviceId,
                    },
                    first: 1
                ) {
                    edges {
                        node {
                            id
                            status
                            staticUrl
                        }
                    }
                }
            }
        )doc";
constexpr std::string_view kProjectCreateDocument = R"doc(
                mutation($input: ProjectCreateInput!) {
                    projectCreate(input: $input) {
                        id
                        name
                    }
                }
            )doc";
constexpr std::string_view kServiceCreateDocument = R"doc(
                mutation($input: ServiceCreateInput!) {
                    serviceCreate(input: $input) {
                        id
                        name
                    }
                }
            )doc";
// The mutation's result is a plain boolean with no fields to select, and deploy treats false as a
// refusal.
constexpr std::string_view kRedeployDocument = R"doc(
            mutation($serviceId: String!, $environmentId: String!) {
                serviceInstanceRedeploy(serviceId: $serviceId, environmentId: $environmentId)
            }
        )doc";
// The first of the two log queries: it finds the deployment id that kLogDocument needs. Its answer
// goes through the same reader as the status answer although it does not ask for staticUrl, so
// that reader has to accept an answer without this field.
constexpr std::string_view kLogDeploymentDocument = R"doc(
            query($projectId: String!, $serviceId: String!) {
                deployments(
                    input: { projectId: $projectId, serviceId: $serviceId },
                    first: 1
                ) {
                    edges { node { id status } }
                }
            }
        )doc";
constexpr std::string_view kLogDocument = R"doc(
            query($deploymentId: String!) {
                deploymentLogs(deploymentId: $deploymentId) {
                    message
                }
            }
        )doc";

// The words are compared in upper case exactly as written here. A word outside the list becomes
// Unknown, so an unfamiliar state is reported and does not raise an error.
DeployStatus status_of(std::string_view s) {
  if (s == "QUEUED" || s == "WAITING") return DeployStatus::Queued;
  if (s == "BUILDING") return DeployStatus::Building;
  if (s == "DEPLOYING" || s == "INITIALIZING") return DeployStatus::Deploying;
  if (s == "SUCCESS") return DeployStatus::Ready;
  if (s == "FAILED" || s == "CRASHED") return DeployStatus::Failed;
  if (s == "CANCELLED" || s == "REMOVED") return DeployStatus::Cancelled;
  return DeployStatus::Unknown;
}

// "{project}:{service}", split at the first ":"; nullopt without one.
std::optional<std::pair<std::string, std::string>> split_id(const std::string& id) {
  // "p1:s1" gives "p1" and "s1"; "p1:s1:x" gives "p1" and "s1:x". A project id must therefore hold
  // no colon, while a service id could. Empty halves are accepted.
  const auto colon = id.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{id.substr(0, colon), id.substr(colon + 1)};
}

// A JSON object of text members, in the order given.
std::string text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // `out` starts as the single character "{", so a size above 1 means a member has already been
    // written and a comma is due. With no members the result is "{}".
    if (out.size() > 1) out += ',';
    json::fields::write_string(out, name);
    out += ':';
    json::fields::write_string(out, value);
  }
  return out + "}";
}

class RailwayProvider final : public DeployProvider {
 public:
  RailwayProvider(std::shared_ptr<const http::Client> client, const DeploySettings& settings)
      : client_(std::move(client)),
        endpoint_(settings.railway_api_url),
        default_image_(settings.railway_registry + "/railwayapp/nixpacks:latest"),
        query_limit_(settings.query_timeout) {}

  // Any DeployError means false here, including an API that cannot be reached or an answer that
  // does not read. A false result thus does not prove that the token itself was refused.
  bool validate_token(const std::string& token) override {
    try {
      graphql(token, kTokenDocument, "{}", read_railway_me_data, {}, query_limit_);
      return true;
    } catch (const DeployError&) {
      return false;
    }
  }

  DeployResult deploy(const DeployConfig& config, std::stop_token stop) override {
    // Returns a pointer into config.extra, or null when the key is absent, so a key that is
    // present with an empty value still counts as given. The pointers stay valid because config is
    // not changed during the call.
    const auto extra = [&](const char* key) -> const std::string* {
      auto it = config.extra.find(key);
      return it == config.extra.end() ? nullptr : &it->second;
    };
    // a service of another project cannot be redeployed in a new one: that
    // would make a project and poll a service it does not hold
    if (extra("service_id") && !extra("project_id"))
      throw DeployError("Railway deploy with 'service_id' also needs 'project_id' in extra config");

    std::string project_id;
    // A given project id is used as it stands. Otherwise the project is created now, since both
    // the service input and the returned deploy id need its id.
    if (const auto* p = extra("project_id")) {
      project_id = *p;
    } else {
      lg().info("Creating new Railway project: {}", config.project_name);
      const std::string variables = "{\"input\":" + text_object({{"name", config.project_name}}) + "}";
      project_id = graphql(config.token, kProjectCreateDocument, variables, read_railway_project_create_data, stop)
                       .project_create.id;
    }

    std::string service_id;
    if (const auto* s = extra("service_id")) {
      service_id = *s;
    } else {
      std::string source;
      // The repository wins when both "repo" and "image" are given. With neither, the service
      // starts from default_image_.
      if (const auto* repo = extra("repo"))
        source = text_object({{"repo", *repo}});
      else if (const auto* image = extra("image"))
        source = text_object({{"image", *image}});
      else
        source = text_object({{"image", default_image_}});
      // Assembled by hand because the input is nested: text_object writes text members only, while
      // "source" must be an object. The result looks like
      // {"input":{"projectId":"p1","name":"app","source":{"image":"x"}}}.
      std::string variables = "{\"input\":{\"projectId\":";
      json::fields::write_string(variables, project_id);
      variables += ",\"name\":";
      json::fields::write_string(variables, config.project_name);
      variables += ",\"source\":" + source + "}}";
      service_id = graphql(config.token, kServiceCreateDocument, variables, read_railway_service_create_data, stop)
                       .service_create.id;
    }

    // "production" is sent as the environment id when the configuration names none.
    const std::string* environment = extra("environment_id");
    bool accepted = false;
    // The detailed error goes to the debug log, and the caller gets one fixed message in its
    // place. The refusal check stands after this block so that its own message is not replaced.
    try {
      accepted = graphql(config.token, kRedeployDocument,
                         text_object({{"serviceId", service_id},
                                      {"environmentId", environment ? *environment : std::string("production")}}),
                         read_railway_service_redeploy_data, stop)
                     .service_instance_redeploy;
    } catch (const DeployError& e) {
      lg().debug("Railway redeploy: {}", e.what());
      throw DeployError("Failed to trigger Railway redeploy");
    }
    // a refusal starts nothing: polling it would wait on a deployment that never comes
    if (!accepted) throw DeployError("Railway refused the redeploy");

    DeployResult result;
    // get_status and get_logs rely on this exact form: the project comes first, then a colon, then
    // the service. The id of the single deployment is not part of it, so those calls look the
    // deployment up again.
    result.platform_deploy_id = project_id + ":" + service_id;
    result.platform = "railway";
    result.created_at = std::chrono::system_clock::now();
    // The mutation reports acceptance and no state, so Queued is the starting point until
    // get_status asks the platform.
    result.status = DeployStatus::Queued;
    return result;
  }

  DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    if (!id) return DeployStatus::Unknown;
    const auto data = graphql(token, kStatusDocument, text_object({{"projectId", id->first}, {"serviceId", id->second}}),
                              read_railway_deployment_data, {}, query_limit_);
    // An empty list is a normal answer, for instance before a deployment has appeared. It must be
    // checked before front(), which is undefined on an empty vector.
    if (data.deployments.edges.empty()) return DeployStatus::Unknown;
    return status_of(data.deployments.edges.front().node.status);
  }

  std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) override {
    const auto id = split_id(platform_deploy_id);
    // A malformed id or a service without deployments gives one explanatory line instead of an
    // error, so the caller has text to show. Failed requests still throw.
    if (!id) return {"Invalid deploy ID format"};
    const auto data =
        graphql(token, kLogDeploymentDocument, text_object({{"projectId", id->first}, {"serviceId", id->second}}),
                read_railway_deployment_data, {}, query_limit_);
    if (data.deployments.edges.empty()) return {"No deployments found"};
    const auto logs =
        graphql(token, kLogDocument, text_object({{"deploymentId", data.deployments.edges.front().node.id}}),
                read_railway_deployment_logs_data, {}, query_limit_);
    std::vector<std::string> lines;
    lines.reserve(logs.deployment_logs.size());
    for (const auto& l : logs.deployment_logs) lines.push_back(l.message);
    return lines;
  }

 private:
  // One GraphQL exchange: the answer's data as T, or the failure's text.
  template <class T>
  T graphql(const std::string& token, std::string_view document, const std::string& variables,
            bool (*read)(const json::Value&, T&, json::fields::Failure&), std::stop_token stop = {},
            std::chrono::milliseconds limit = {}) const {
    // `variables` must already be valid JSON, because it is inserted as it stands. The document is
    // written as a JSON string, which escapes its line breaks and any quotes.
    std::string body = "{\"query\":";
    json::fields::write_string(body, document);
    body += ",\"variables\":" + variables + "}";
    http::Request request = bearer(client_->post(endpoint_), token);
    request.json(std::move(body));
    // Callers in deploy leave `limit` at zero and pass a stop token; the token, status and log
    // calls pass query_limit_ and no stop token.
    request.timeout(limit);
    const auto r = send_or_fail(request, "Failed to reach Railway API", std::move(stop));
    if (!succeeded(r))
      throw DeployError(fmt::format("Railway API error (HTTP {}): {}", r.status, text::cut_outside_text(r.body)));

    // The callback fills `data` only after a successful read. read_railway_answer returns normally
    // only if that happened, and throws in the other cases, so `data` holds a value when it is
    // dereferenced below.
    std::optional<T> data;
    read_railway_answer(r.body, [&](const json::Value& v, json::fields::Failure& failure) {
      T value;
      if (!read(v, value, failure)) return false;
      data = std::move(value);
      return true;
    });
    return std::move(*data);
  }

  std::shared_ptr<const http::Client> client_;
  std::string endpoint_;
  // Joined from the configured registry and a fixed path: a registry "reg" gives
  // "reg/railwayapp/nixpacks:latest".
  std::string default_image_;
  std::chrono::milliseconds query_limit_;
};

}  // namespace

void read_railway_answer(std::string_view body,
                         const std::function<bool(const json::Value&, json::fields::Failure&)>& read_data) {
  // {"data": T?, "errors": [GqlError]?}: the whole answer reads or none of it
  bool has_data = false;
  // Unset means that the answer had no "errors" member or a null one. An array sets it, even an
  // empty one, and then the answer is treated as failed.
  std::optional<std::vector<GqlError>> errors;
  const auto unreadable = [](std::string_view why) {
    lg().debug("Railway answer: {}", why);
    return DeployError("Failed to parse Railway GraphQL response");
  };
  auto doc = json::parse(body);
  if (!doc) throw unreadable(doc.error().to_string());
  if (!doc->is_object()) throw unreadable("not an object");
  json::fields::Failure failure;
  bool seen_data = false, seen_errors = false;
  for (const auto& m : doc->as_object()) {
    if (m.name == "data") {
      // std::exchange returns the old flag while setting it, so the second "data" member is the
      // one that throws. The check comes before the null test, so a null followed by a value is
      // refused as well.
      if (std::exchange(seen_data, true)) throw unreadable("duplicate field `data`");
      if (m.value.is_null()) continue;
      // The data is handed over before it is known whether errors follow later in the object. That
      // does no harm to graphql, because the throw at the end keeps its value from being returned.
      if (!read_data(m.value, failure)) throw unreadable(failure.text);
      has_data = true;
    } else if (m.name == "errors") {
      if (std::exchange(seen_errors, true)) throw unreadable("duplicate field `errors`");
      if (m.value.is_null()) continue;
      if (!m.value.is_array()) throw unreadable("errors: not a sequence");
      errors.emplace();
      // Each entry has to read; one bad entry rejects the whole answer, so a partial list of
      // messages is never reported.
      for (const auto& e : m.value.as_array()) {
        GqlError error;
        if (!read_gql_error(e, error, failure)) throw unreadable(failure.text);
        errors->push_back(std::move(error));
      }
    }
  }
  // errors win over data: an answer that carries both did not do what was asked
  if (errors) {
    std::string joined;
    for (const auto& e : *errors) {
      if (!joined.empty()) joined += "; ";
      joined += e.message;
    }
    throw DeployError(fmt::format("Railway GraphQL errors: {}", joined));
  }
  // Reached when "data" is absent or null and no errors were given. Without this throw, graphql
  // would dereference an empty optional.
  if (!has_data) throw DeployError("No data in Railway response");
}

std::unique_ptr<DeployProvider> make_railway_provider(std::shared_ptr<const http::Client> client,
                                                      const DeploySettings& settings) {
  return std::make_unique<RailwayProvider>(std::move(client), settings);
}

}  // namespace corvanta::daemon::deploy
