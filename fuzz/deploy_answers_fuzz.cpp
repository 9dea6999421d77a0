// Any body reads without a fault as every answer of the deploy platforms
// (Vercel, Netlify, Render, Fly.io, Cloudflare, Railway's GraphQL), or is
// refused: with the reader's text, or DeployError for Railway.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "deploy/provider_records.h"
#include "deploy/providers.h"
#include "fuzz_check.h"

namespace {

using namespace corvanta;
using namespace corvanta::daemon::deploy;

template <class T>
void read_one(std::string_view body, bool (*read)(const json::Value&, T&, json::fields::Failure&)) {
  std::string why;
  if (!read_answer(body, read, &why)) fuzz::check(!why.empty(), "a refusal says why");
}

template <class T>
void read_list(std::string_view body, bool (*read)(const json::Value&, T&, json::fields::Failure&)) {
  std::string why;
  auto list = read_answer<std::vector<T>>(
      body,
      [](const json::Value& v, std::vector<T>& /*out*/, json::fields::Failure& err) {
        if (!v.is_array()) return json::fields::fail_at(v, err, json::fields::invalid_type(v, "a sequence"));
        return true;
      },
      &why);
  if (!list) fuzz::check(!why.empty(), "a refusal says why");
  if (auto doc = json::parse(body); doc && doc->is_array()) {
    for (const json::Value& e : doc->as_array()) {
      T one;
      json::fields::Failure failure;
      (void)read(e, one, failure);
    }
  }
}

template <class T>
void railway(std::string_view body, bool (*read)(const json::Value&, T&, json::fields::Failure&)) {
  try {
    read_railway_answer(body, [&](const json::Value& v, json::fields::Failure& failure) {
      T value;
      return read(v, value, failure);
    });
  } catch (const DeployError& e) {
    fuzz::check(*e.what() != '\0', "a refusal says why");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text_of(data, size);
  read_one(body, read_vercel_deploy_response);
  read_one(body, read_vercel_status_response);
  read_list(body, read_vercel_log_event);
  read_one(body, read_netlify_site);
  read_one(body, read_netlify_deploy);
  read_one(body, read_render_service_wrapper);
  read_one(body, read_render_deploy_wrapper);
  read_one(body, read_fly_machine);
  read_list(body, read_fly_machine);
  read_one(body, read_cf_api_response);
  railway(body, read_railway_me_data);
  railway(body, read_railway_project_create_data);
  railway(body, read_railway_service_create_data);
  railway(body, read_railway_service_redeploy_data);
  railway(body, read_railway_deployment_data);
  railway(body, read_railway_deployment_logs_data);
  return 0;
}
