/*
 * Checks the controls kept per organisation: address ranges and the allowlist built from them,
 * versioned keys, the audit log export, and the error texts. Allowlist tests write through
 * set_ip_allowlist and read the map back, which shows what a refused update leaves behind. Key
 * tests change a ring through rotate_key and record_key_version, then compare current_key_version
 * with the stored list. Each test makes its own map or ring, so none depends on another having
 * run.
 */
#include "corvanta/reviewer/enterprise.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanta::reviewer::enterprise {
namespace {

TEST(Cidr, ParsesByItsOwnGrammar) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The prefix length is mandatory, and its digits are limited as well as its value: "/08" and
  // "/001" pass, but "/008" is too long for IPv4. Leading zeros in an octet are accepted, as are
  // host bits set beyond the prefix. "::" may appear once and must stand for at least one group,
  // so it is refused beside eight written groups. A dotted IPv4 part may end an IPv6 address but
  // not begin one.
  const Case cases[] = {
      {"::1/128", true},
      {"2001:db8::/32", true},
      {"0.0.0.0/0", true},
      {"10.1.2.3/8", true},
      {"10.0.0.0/8", true},
      {"255.255.255.255/32", true},
      {"010.1.2.3/08", true},
      {"::/0", true},
      {"1:2:3:4:5:6:7:8/64", true},
      {"::ffff:10.0.0.1/96", true},
      {"fe80::1:2/10", true},
      {"1::/001", true},
      {"192.168.1.1", false},
      {" 10.0.0.0/8", false},
      {"10.0.0.0/8 ", false},
      {"10.0.0.0/33", false},
      {"::1/129", false},
      {"256.0.0.0/8", false},
      {"1.2.3/8", false},
      {"1.2.3.4.5/8", false},
      {"1234.0.0.0/8", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/008", false},
      {"1:2:3:4:5:6:7:8:9/64", false},
      {"1:2:3:4:5:6:7/64", false},
      {"1::2::3/64", false},
      {"12345::/16", false},
      {"1:2:3:4:5:6:7::8/64", false},
      {"::1/1280", false},
      {"", false},
      {"g::/8", false},
      {"::1.2.3.4.5/96", false},
      {"1.2.3.4::/96", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cidr(c.text).has_value(), c.ok) << c.text;
  auto v6 = parse_cidr("2001:db8::ff/48");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->prefix, 48);
  // 2001:db8::ff is stored in network order as 20 01 0d b8, then zeros, then ff. The last byte
  // lies far beyond the 48-bit prefix and is still there, so parsing doesn't mask host bits.
  EXPECT_EQ(v6->address[0], 0x20);
  EXPECT_EQ(v6->address[3], 0xb8);
  EXPECT_EQ(v6->address[15], 0xff);
}

TEST(Cidr, TheFirstBadEntryIsNamedAndLaterOnesAreNotRead) {
  try {
    parse_cidr_list({"10.0.0.0/8", "bad", "also-bad"});
    ADD_FAILURE() << "accepted";
  } catch (const EnterpriseError& e) {
    EXPECT_EQ(e.kind(), EnterpriseError::Kind::invalid_cidr);
    EXPECT_STREQ(e.what(), "Invalid CIDR: bad");
  }
  EXPECT_TRUE(parse_cidr_list({}).empty());

  IpAllowlistMap map;
  // Duplicate entries are stored as given, in order.
  set_ip_allowlist(map, {"org", {"10.0.0.0/8", "10.0.0.0/8"}});
  // The first entry is valid and the second isn't. The old list must survive whole, so nothing may
  // be stored until all entries have parsed.
  EXPECT_THROW(set_ip_allowlist(map, {"org", {"1.1.1.1/32", "x"}}), EnterpriseError);
  EXPECT_EQ(map.at("org").cidrs, (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8"}));
  // An empty list replaces the old one but keeps the organisation's entry; at() would throw if it
  // were erased.
  set_ip_allowlist(map, {"org", {}});
  EXPECT_TRUE(map.at("org").cidrs.empty());
}

TEST(KeyRing, RotationsNumberFromTwoPerOrganisation) {
  KeyRing ring;
  EXPECT_THROW(current_key_version(ring, "a"), KeyRingError);
  // The first rotation of an unknown organisation returns 2, because version 1 is put in the ring
  // as well. Three rotations therefore leave four versions, 1 to 4, and "b" counts separately from
  // "a".
  const std::uint32_t expected[] = {2, 3, 4};
  for (std::uint32_t v : expected) {
    EXPECT_EQ(rotate_key(ring, "a").new_version, v);
    EXPECT_EQ(rotate_key(ring, "b").new_version + 0, v);
  }
  const KeyVersion active = current_key_version(ring, "a");
  EXPECT_EQ(active.version, 4u);
  EXPECT_EQ(active.key.size(), kKeyBytes);
  ASSERT_EQ(ring.keys.at("a").size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ring.keys.at("a")[i].version, i + 1);
  // each version has its own key
  EXPECT_NE(ring.keys.at("a")[2].key.bytes(), ring.keys.at("a")[3].key.bytes());

  // a lower version is kept in order and leaves the active one alone
  record_key_version(ring, KeyVersion{"a", new_key(), 0});
  EXPECT_EQ(ring.keys.at("a").front().version, 0u);
  EXPECT_EQ(current_key_version(ring, "a").version, 4u);
  // the first version recorded for an organisation becomes active
  record_key_version(ring, KeyVersion{"c", new_key(), 7});
  EXPECT_EQ(current_key_version(ring, "c").version, 7u);
}

TEST(KeyRing, ConcurrentRotationsOfOneOrganisationTakeDistinctVersions) {
  KeyRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The threads share the ring without a lock of their own, so rotate_key must pick and store
      // a version as one step.
      for (int i = 0; i < 25; ++i) rotate_key(ring, "org");
    });
  for (auto& t : threads) t.join();
  const auto& list = ring.keys.at("org");
  // Eight threads with 25 rotations each make 200, plus the initial version 1. The loop below then
  // rules out gaps, repeats and disorder.
  ASSERT_EQ(list.size(), 201u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].version, i + 1);
  EXPECT_EQ(current_key_version(ring, "org").version, 201u);
}

TEST(AuditExport, OneObjectALineEscapedAsJson) {
  EXPECT_EQ(export_audit_log({}), "");
  const std::vector<AuditEntry> entries = {
      {1, "org", "2026-01-01T00:00:00Z", "a \"quoted\" actor", "act\nion", "r", "ok", "", "h1"},
      {18446744073709551615u, "org", "ts", "Zoë ✓", "a", "r", "ok", "h1", "h2"},
  };
  // The newline separates entries and doesn't follow the last one.
  EXPECT_EQ(export_audit_log(entries),
            "{\"seq\":1,\"org_id\":\"org\",\"ts\":\"2026-01-01T00:00:00Z\",\"actor\":\"a \\\"quoted\\\" actor\","
            "\"action\":\"act\\nion\",\"resource\":\"r\",\"result\":\"ok\",\"prev_hash\":\"\",\"hash\":\"h1\"}\n"
            "{\"seq\":18446744073709551615,\"org_id\":\"org\",\"ts\":\"ts\",\"actor\":\"Zoë ✓\",\"action\":\"a\","
            "\"resource\":\"r\",\"result\":\"ok\",\"prev_hash\":\"h1\",\"hash\":\"h2\"}");
}

TEST(EnterpriseErrors, DisplayTexts) {
  EXPECT_STREQ(EnterpriseError::ip_not_allowed("o", "1.2.3.4").what(), "IP not in allowlist for org o: 1.2.3.4");
  EXPECT_STREQ(EnterpriseError::org_not_found("o").what(), "Org not found: o");
  EXPECT_STREQ(AuditError::org_id_required().what(), "org_id is required");
  EXPECT_STREQ(AuditError::invalid_time_range().what(), "Invalid time range: from > to");
  // The arguments are the sequence number, the expected hash and the hash found, in that order.
  EXPECT_STREQ(AuditError::chain_verification(3, "aa", "bb").what(),
               "Chain verification failed at sequence 3: expected aa, got bb");
  EXPECT_STREQ(AuditError::serialization("m").what(), "Serialization error: m");
}

}  // namespace
}  // namespace corvanta::reviewer::enterprise
