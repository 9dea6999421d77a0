#pragma once
// The cloud back end: the search index kept by a hosted search service,
// reached over JSON and HTTP at a base address with a bearer token.
//
//   POST   {base}/api/index        one document object
//   POST   {base}/api/index/bulk   an array of document objects
//   DELETE {base}/api/index/{id}   the id percent-encoded except unreserved
//                                  characters and "/", dot segments as they are
//   POST   {base}/api/search       the query; answers an array of hits
//
// Every request has connect and total time limits, so a service that
// never answers fails the call instead of holding it for ever.

#include <chrono>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "corvanta/http/client.h"
#include "search/search.h"

namespace corvanta::daemon::search {

class CloudSearchBackend final : public SearchBackend {
 public:
  struct Limits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{30'000};
  };
  CloudSearchBackend(std::string base_url, std::string token, Limits limits);
  CloudSearchBackend(std::string base_url, std::string token)
      : CloudSearchBackend(std::move(base_url), std::move(token), Limits{}) {}

  // All nine categories.
  std::vector<SearchCategory> supported_categories() const override;
  std::string_view index_name() const override { return "the hosted search"; }
  // Throws "Cloud search failed ({status}): {body}" for a non-2xx answer,
  // the reading error for a body that is not an array of hits, and the
  // HTTP client's error when the exchange fails.
  std::vector<SearchHit> search(const SearchQuery& query, const runtime::CancellationToken& cancel) override;
  void index_document(SearchDocument document) override;
  void index_documents(std::vector<SearchDocument> documents) override;
  void remove_document(const std::string& id) override;

 private:
  http::Response send(http::Request request, std::stop_token stop = {}) const;
  std::string base_url_;
  std::string token_;
  http::Client client_;
};

// The document object of an upload, keys in byte order.
std::string cloud_document_json(const SearchDocument& d);
// The hits of a search answer; throws std::runtime_error naming what is wrong.
std::vector<SearchHit> read_cloud_hits(std::string_view body);

}  // namespace corvanta::daemon::search
