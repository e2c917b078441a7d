/*
 * Tests the cluster's wire formats and its sync handler without starting a membership: metadata
 * JSON and time text, the exact sync datagram bytes, payload checks, the size limit, and how
 * HandleSync accepts or drops messages by sender IP and token. The handler test calls NotifyJoin
 * and NotifyLeave directly, as the membership would, and sees routed messages only through the
 * publish_mono callback, so no gossip instance or network is needed.
 */
#include "broker/cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "coap/message.h"

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;

// Datetime keeps its zero default, so the text must end with the zero-time form; the round trip
// also checks that the 120 ms fraction of Uptime comes back, since operator== compares every
// field.
TEST(ClusterMeta, EncodesKeysInOrderAndRoundTrips) {
  Meta m;
  m.Addr = "10.0.0.7";
  m.Name = "a";
  m.Port = 7947;
  m.PublicAddr = "unknown";
  m.Version = "7.3.3.6";
  m.Uptime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 120ms);
  const std::string text = EncodeMeta(m);
  const std::string prefix =
      R"({"addr":"10.0.0.7","name":"a","port":7947,"public_addr":"unknown","version":"7.3.3.6","uptime":")";
  // Only the prefix is compared exactly because the uptime text follows the local time zone.
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(text.ends_with(R"(","datetime":"0001-01-01T00:00:00Z"})")) << text;
  auto back = DecodeMeta(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(ClusterMeta, TimeText) {
  EXPECT_EQ(FormatMetaTime({}), "0001-01-01T00:00:00Z");
  // Fractions lose their trailing zeros; the offset follows the local zone.
  const std::string t =
      FormatMetaTime(std::chrono::system_clock::time_point(std::chrono::seconds(1) + 500ms));
  // One second plus 500 ms must show ".5" and never ".50", which is the trailing-zero rule; the
  // rest of the text depends on the zone and is not checked.
  EXPECT_NE(t.find(".5"), std::string::npos) << t;
  EXPECT_EQ(t.find(".50"), std::string::npos) << t;
}

TEST(ClusterMeta, DecodeRefusals) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A port of 70000 is refused although it is a number, while an unknown key such as "extra" is
  // ignored and an empty object decodes to the defaults.
  const Case cases[] = {
      {"", false},
      {"[]", false},
      {R"({"port":"7947"})", false},
      {R"({"port":70000})", false},
      {R"({"name":5})", false},
      {R"({"uptime":"yesterday"})", false},
      {R"({})", true},
      {R"({"name":"b","port":1,"extra":true})", true},
      {R"({"uptime":"2024-05-01T10:00:00.25+02:00"})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeMeta(c.text).has_value(), c.ok) << c.text;
  }
  // Worked example: 10:00:00 at +02:00 is 08:00:00 UTC on 2024-05-01, which is 1714550400 seconds
  // after the epoch, plus 250 ms, so the offset is applied when decoding.
  auto m = DecodeMeta(R"({"uptime":"2024-05-01T10:00:00.25+02:00"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Uptime,
            std::chrono::system_clock::time_point(std::chrono::seconds(1714550400)) + 250ms);
}

TEST(ClusterSync, DatagramBytes) {
  packet::Message msg;
  msg.Topic = "a/b";
  msg.Payload = Bytes(std::string("hi"));
  msg.QOS = 1;
  auto d = EncodeSync(msg, "tok", 0x1234);
  ASSERT_TRUE(d) << d.error().text();
  // Header: version 1, NON, token length 3; GET; message ID; token.
  const std::string header = std::string("\x53\x01\x12\x34", 4) + "tok";
  // ETag (4) "raugsl", Uri-Path (11, delta 7) "sync", Max-Age (14, delta 3) 3.
  const std::string options = std::string("\x46raugsl") + "\x74sync" + "\x31\x03";
  const std::string payload = std::string(
                                  "\xff\x84\xa5Topic\xa3"
                                  "a/b\xa7Payload\xc4\x02hi") +
                              "\xa3QOS\x01\xa6Retain\xc2";
  // Comparing every byte keeps the encoder's output fixed for peers that decode it.
  EXPECT_EQ(*d, header + options + payload);

  coap::Message back;
  // Parsing the datagram with the general CoAP decoder checks that the bytes are valid CoAP, not
  // merely equal to a stored string.
  ASSERT_TRUE(back.UnmarshalBinary(*d));
  EXPECT_EQ(back.Type, coap::COAPType::NonConfirmable);
  EXPECT_EQ(back.PathString(), "sync");
  auto m = DecodeSyncPayload(back.Payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, msg);
}

TEST(ClusterSync, PayloadRefusals) {
  // Array form is accepted; QoS above 2 and an empty topic are refused.
  auto arr = DecodeSyncPayload(std::string("\x94\xa1t\xc0\x02\xc3", 6));
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->Topic, "t");
  EXPECT_EQ(arr->QOS, 2);
  EXPECT_TRUE(arr->Retain);
  EXPECT_TRUE(arr->Payload.empty());

  // This input differs from the accepted one in one byte and fails with ErrSyncQOS's text, so the
  // refusal comes from the QoS rule rather than from decoding.
  auto qos3 = DecodeSyncPayload(std::string("\x94\xa1t\xc0\x03\xc3", 6));
  ASSERT_FALSE(qos3);
  EXPECT_EQ(qos3.error().text(), ErrSyncQOS.text());
  // The empty topic is refused with its own error, not a generic decode failure.
  auto empty = DecodeSyncPayload(std::string("\x94\xa0\xc0\x00\xc3", 5));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), ErrSyncEmptyTopic.text());
  // Truncated input and text that is not MessagePack fail too; no particular error text is
  // required for them.
  EXPECT_FALSE(DecodeSyncPayload(std::string("\x94\xa1t", 3)));  // truncated
  EXPECT_FALSE(DecodeSyncPayload("not msgpack at all \xc1"));
}

TEST(ClusterSync, SizeLimit) {
  packet::Message msg;
  msg.Topic = "t";
  // Find the largest payload whose datagram still fits, and check one byte
  // more is refused, so nothing cut short ever reaches a peer.
  std::size_t fits = 0;
  // The longest legal token (eight bytes) is used; each success must fit kMaxSyncDatagram and each
  // failure must be ErrSyncTooLarge.
  for (std::size_t n = 4000; n < 4100; ++n) {
    msg.Payload = Bytes(std::string(n, 'x'));
    auto d = EncodeSync(msg, "12345678", 1);
    if (d) {
      EXPECT_LE(d->size(), kMaxSyncDatagram);
      fits = n;
    } else {
      EXPECT_EQ(d.error().text(), ErrSyncTooLarge.text());
    }
  }
  ASSERT_GT(fits, 0u);
  msg.Payload = Bytes(std::string(fits, 'x'));
  // The largest fitting payload yields exactly 4096 bytes, so the limit is inclusive.
  EXPECT_EQ(EncodeSync(msg, "12345678", 1)->size(), kMaxSyncDatagram);
  // A token that cannot be a CoAP token is an error, not a silent drop.
  msg.Payload = Bytes(std::string("x"));
  // Nine bytes exceed the eight a CoAP token can hold, so encoding fails.
  EXPECT_FALSE(EncodeSync(msg, "123456789", 1));
}

TEST(ClusterSync, HandleSyncChecksTokenAndSender) {
  std::mutex mu;
  std::vector<packet::Message> got;
  ClusterOptions o;
  o.node_name = "self";
  o.sync_token = "secret";
  // HandleSync never answers, so its empty result proves nothing; the collected messages show
  // whether a datagram was routed.
  auto c = std::make_shared<Cluster>(o, [&](MessagePtr m) {
    std::lock_guard lock(mu);
    got.push_back(*m);
    return Status{};
  });

  packet::Message msg;
  msg.Topic = "x";
  auto datagram = EncodeSync(msg, "secret", 7);
  ASSERT_TRUE(datagram);
  coap::Message m;
  ASSERT_TRUE(m.UnmarshalBinary(*datagram));

  coap::Addr peer;
  auto* in = reinterpret_cast<sockaddr_in*>(&peer.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(40000);
  ASSERT_EQ(inet_pton(AF_INET, "10.1.2.3", &in->sin_addr), 1);
  peer.len = sizeof(sockaddr_in);

  // Not a member yet: dropped.
  EXPECT_FALSE(c->HandleSync(0, peer, m));
  EXPECT_TRUE(got.empty());

  membership::Node node;
  node.Name = "peer";
  node.Addr = std::string("\x0a\x01\x02\x03", 4);
  node.Port = 7946;
  node.Meta = R"({"addr":"192.0.2.1","name":"peer","port":7947})";
  c->NotifyJoin(node);
  EXPECT_EQ(c->ConnectedForTesting(), 1u);

  // Wrong tokens (one byte off, one byte short) are dropped.
  for (const char* token : {"secreT", "secre"}) {
    coap::Message bad = m;
    bad.Token = token;
    EXPECT_FALSE(c->HandleSync(0, peer, bad));
  }
  EXPECT_TRUE(got.empty());
  // The correct token from the member's address is routed exactly once.
  EXPECT_FALSE(c->HandleSync(0, peer, m));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, "x");
  // The same member seen through the dual-stack sync socket.
  coap::Addr mapped;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(40000);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &in6->sin6_addr), 1);
  mapped.len = sizeof(sockaddr_in6);
  // The IPv4-mapped IPv6 form of the same address is accepted as well, which a dual-stack sync
  // socket delivers.
  EXPECT_FALSE(c->HandleSync(0, mapped, m));
  EXPECT_EQ(got.size(), 2u);

  // A node with this node's name is never connected; a member that left is
  // no longer trusted.
  membership::Node self = node;
  self.Name = "self";
  self.Addr = std::string("\x0a\x01\x02\x04", 4);
  c->NotifyJoin(self);
  EXPECT_EQ(c->ConnectedForTesting(), 1u);
  // After the leave the member's entry is gone, and the same valid datagram is dropped.
  c->NotifyLeave(node);
  EXPECT_EQ(c->ConnectedForTesting(), 0u);
  EXPECT_FALSE(c->HandleSync(0, peer, m));
  EXPECT_EQ(got.size(), 2u);
}

// Before InitMemberList, GetMember fails with ErrMemberListNil's text and MemberMetas returns an
// empty list instead of failing.
TEST(ClusterSync, GetMemberWithoutMembership) {
  auto c = std::make_shared<Cluster>(ClusterOptions{}, [](MessagePtr) { return Status{}; });
  auto r = c->GetMember("a", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "memberList nil");
  EXPECT_TRUE(c->MemberMetas().empty());
}

}  // namespace
}  // namespace brontel::broker
