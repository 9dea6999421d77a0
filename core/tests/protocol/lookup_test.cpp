// The name lookup allocates nothing on success; the kind readers follow the
// object-form rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "corvanta/protocol/variants.h"

namespace {
thread_local std::size_t allocations = 0;
}

// Counts this thread's allocations for the whole test program; every form
// of new and delete goes through malloc and free so that they pair up.
// GCC 12 at -O1 (the tests' level) inlines these into GoogleTest's code and
// reads the free of a delete as not pairing with the malloc of its new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace corvanta::protocol {
namespace {

TEST(NameLookup, SucceedsWithoutAllocating) {
  std::size_t found = 0;
  const std::size_t before = allocations;
  for (auto name : request_variant_names()) found += find_request_kind(name).has_value();
  for (auto name : response_variant_names()) found += find_response_kind(name).has_value();
  for (auto name : event_variant_names()) found += find_event_kind(name).has_value();
  EXPECT_EQ(allocations, before);
  EXPECT_EQ(found, 418u + 311u + 204u);
  EXPECT_FALSE(find_request_kind("ListNotificationBridge"));
  EXPECT_FALSE(find_event_kind("chatChunk"));
}

TEST(NameLookup, KindValueReaders) {
  EXPECT_EQ(read_ws_event_kind(json::Value("CronRunCompleted")).value(), EventKind::CronRunCompleted);
  EXPECT_EQ(read_ws_response_kind(json::Value(json::Object{json::Member{"SyncDisabled", json::Value(), 0}})).value(),
            ResponseKind::SyncDisabled);
  EXPECT_EQ(read_ws_request_kind(json::Value(2)).error().message, "invalid type: integer `2`, expected string or map");
  EXPECT_THAT(visit_ws_response_kind("CostSyncResult3").error().message,
              ::testing::StartsWith("unknown variant `CostSyncResult3`, expected one of `Ok`, "));
  EXPECT_EQ(visit_ws_response_kind("CostSyncResult2").value(), ResponseKind::CostSyncResult2);
}

}  // namespace
}  // namespace corvanta::protocol
