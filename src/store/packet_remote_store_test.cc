// Tests of the Redis and MongoDB packet stores. The Redis tests start their
// own redis-server on a free loopback port; the MongoDB tests that need a
// server run only when BRONTEL_TEST_MONGODB_URI names one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "packet/connect.h"
#include "packet/publish.h"
#include "store/packet_mongo_store.h"
#include "store/packet_redis_store.h"
#include "testutil/eventually.h"

namespace brontel::store {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A redis-server of our own on a free loopback port, stopped at the end.
class RedisServer {
 public:
  RedisServer() : port_(FreePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--loglevel", "warning", nullptr);
      _exit(127);
    }
  }
  ~RedisServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (at most 5 s) until the server answers PING.
  bool Ready() const {
    RedisOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    return testutil::Eventually([&] {
      RedisClient c(o, 1);
      return c.Do({"PING"}).has_value();
    });
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::unique_ptr<packet::Publish> MakePublish(packet::ID id, std::string topic, std::string body,
                                             packet::QOS qos = 1) {
  auto p = std::make_unique<packet::Publish>();
  p->ID = id;
  p->Message.Topic = std::move(topic);
  p->Message.Payload = Bytes(std::move(body));
  p->Message.QOS = qos;
  return p;
}

TEST(ParseRedisURL, AcceptsAndRejects) {
  auto opts = [](std::string u, std::string p, std::string h, int port, int db) {
    RedisOptions o;
    o.username = u;
    o.password = p;
    o.host = h;
    o.port = port;
    o.db = db;
    return o;
  };
  const struct {
    std::string url;
    std::optional<RedisOptions> want;
  } cases[] = {
      {"redis://", opts("", "", "localhost", 6379, 0)},
      {"redis://10.0.0.5", opts("", "", "10.0.0.5", 6379, 0)},
      {"redis://:secret@host:7000/3", opts("", "secret", "host", 7000, 3)},
      {"redis://user:p%40ss@host/0", opts("user", "p@ss", "host", 6379, 0)},
      {"redis://[::1]:6380", opts("", "", "::1", 6380, 0)},
      {"redis://host:6379/x", std::nullopt},
      {"redis://host:6379/1?dial_timeout=3", std::nullopt},
      {"redis://host:port", std::nullopt},
      {"redis://host:70000", std::nullopt},
      {"mongodb://host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseRedisURL(c.url);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  EXPECT_EQ(ParseRedisURL("redis://h/x").error().text(), "redis: invalid database number: \"x\"");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x32\x0a\xff", 3)), "320aff");
  EXPECT_EQ(HexDecode("320aFF").value(), std::string("\x32\x0a\xff", 3));
  EXPECT_EQ(HexDecode("3g").error().text(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("320").error().text(), "encoding/hex: odd length hex string");
}

TEST(PacketRedisStore, DirectionNamesNeverCollide) {
  // Distinct (direction, client) pairs must map to distinct hashes.
  EXPECT_NE(PacketRedisStore::HashName("i", "dev"), PacketRedisStore::HashName("o", "dev"));
  EXPECT_NE(PacketRedisStore::HashName("i", "o:x"), PacketRedisStore::HashName("o", "x"));
  EXPECT_NE(PacketRedisStore::HashName("i", "dev1"), PacketRedisStore::HashName("i", "dev10"));
}

TEST(PacketRedisStore, StartFailsWithoutServer) {
  auto s = PacketRedisStore::New("redis://127.0.0.1:" + std::to_string(FreePort()), 0);
  EXPECT_FALSE(s.has_value());
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready()) << "redis-server did not start";
    auto s = PacketRedisStore::New(server_.url(), 0);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
  }
  RedisServer server_;
  std::unique_ptr<PacketRedisStore> store_;
};

TEST_F(RedisStoreTest, SaveLookupDeleteAndDirectionsApart) {
  auto pub = MakePublish(5, "a/b", "hello");
  ASSERT_TRUE(store_->SavePacket("o", "dev1", *pub));
  auto got = store_->LookupPacket("o", "dev1", 5);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->String(), pub->String());
  // The other direction and a similar client identifier see nothing.
  EXPECT_EQ(store_->LookupPacket("i", "dev1", 5).value(), nullptr);
  EXPECT_EQ(store_->LookupPacket("o", "dev10", 5).value(), nullptr);
  EXPECT_EQ(store_->AllPackets("i", "dev1").value().size(), 0u);
  // A missing identifier: no packet, no error.
  EXPECT_EQ(store_->LookupPacket("o", "dev1", 6).value(), nullptr);
  ASSERT_TRUE(store_->DeletePacket("o", "dev1", 5));
  EXPECT_EQ(store_->LookupPacket("o", "dev1", 5).value(), nullptr);
}

TEST_F(RedisStoreTest, ReplacesByIdentifierAndIgnoresPacketsWithoutOne) {
  ASSERT_TRUE(store_->SavePacket("o", "c", *MakePublish(5, "t", "first")));
  packet::Pubrel rel;
  rel.ID = 5;
  ASSERT_TRUE(store_->SavePacket("o", "c", rel));
  packet::Pingreq ping;
  ASSERT_TRUE(store_->SavePacket("o", "c", ping));
  auto all = store_->AllPackets("o", "c");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->Type(), packet::kPubrel);
}

TEST_F(RedisStoreTest, StoresHexTextOfTheWireBytes) {
  packet::Puback ack;
  ack.ID = 300;
  ASSERT_TRUE(store_->SavePacket("i", "c", ack));
  RedisOptions o = ParseRedisURL(server_.url()).value();
  RedisClient raw(o, 1);
  auto r = raw.Do({"HGET", "i:c", "300"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string((*r)->str, (*r)->len), "4002012c");
}

TEST_F(RedisStoreTest, ResetClearsBothDirectionsOfOneClientOnly) {
  for (packet::ID id : {1, 2, 3}) {
    ASSERT_TRUE(store_->SavePacket("i", "dev1", *MakePublish(id, "t", "x", 2)));
    ASSERT_TRUE(store_->SavePacket("o", "dev1", *MakePublish(id, "t", "x")));
    ASSERT_TRUE(store_->SavePacket("o", "dev10", *MakePublish(id, "t", "x")));
  }
  ASSERT_TRUE(store_->ResetPackets("dev1"));
  EXPECT_EQ(store_->AllPackets("i", "dev1").value().size(), 0u);
  EXPECT_EQ(store_->AllPackets("o", "dev1").value().size(), 0u);
  EXPECT_EQ(store_->AllPackets("o", "dev10").value().size(), 3u);
}

TEST_F(RedisStoreTest, BadStoredValues) {
  RedisClient raw(ParseRedisURL(server_.url()).value(), 1);
  ASSERT_TRUE(raw.Do({"HSET", "o:c", "1", "zz"}));
  EXPECT_FALSE(store_->LookupPacket("o", "c", 1).has_value());  // bad hex: decoder's error
  ASSERT_TRUE(raw.Do({"HSET", "o:c", "1", "30"}));              // no packet length
  EXPECT_EQ(store_->LookupPacket("o", "c", 1).value(), nullptr);
  ASSERT_TRUE(raw.Do({"HSET", "o:c", "2", "zz"}));
  EXPECT_FALSE(store_->AllPackets("o", "c").has_value());
}

TEST_F(RedisStoreTest, HashExpiresAfterTheTimeToLive) {
  auto s = PacketRedisStore::New(server_.url(), 1);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->SavePacket("o", "exp", *MakePublish(1, "t", "x")));
  ASSERT_NE((*s)->LookupPacket("o", "exp", 1).value(), nullptr);
  EXPECT_TRUE(testutil::Eventually([&] {
    auto p = (*s)->LookupPacket("o", "exp", 1);
    return p.has_value() && *p == nullptr;
  }));
}

TEST_F(RedisStoreTest, ManyThreadsShareThePool) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string cid = "t" + std::to_string(t);
      for (packet::ID id = 1; id <= 50; ++id) {
        ASSERT_TRUE(store_->SavePacket("o", cid, *MakePublish(id, "t", "x")));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(store_->AllPackets("o", "t" + std::to_string(t)).value().size(), 50u);
  }
}

TEST(MongoSettings, AppliesPoolWriteConcernAndReadPreference) {
  auto u = MongoSettings("mongodb://db.example:27017/?appname=x", 8);
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u->get(), MONGOC_URI_MAXPOOLSIZE, 0), 8);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(u->get(), MONGOC_URI_CONNECTTIMEOUTMS, 0), 30000);
  const mongoc_write_concern_t* wc = mongoc_uri_get_write_concern(u->get());
  EXPECT_EQ(mongoc_write_concern_get_w(wc), 1);
  EXPECT_TRUE(mongoc_write_concern_get_journal(wc));
  EXPECT_EQ(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(u->get())),
            MONGOC_READ_PRIMARY_PREFERRED);
  EXPECT_FALSE(MongoSettings("mongodb://", 8).has_value());
}

TEST(PacketMongoDocument, BuildsAndDecodes) {
  auto pub = MakePublish(7, "a/b", "hi");
  std::string bytes(pub->Len(), '\0');
  ASSERT_TRUE(pub->Encode(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
  BsonPtr doc = BuildPacketDocument("dev1", "7", bytes, "Publish", 1'700'000'000'123);
  char* json = bson_as_canonical_extended_json(doc.get(), nullptr);
  const std::string text = json;
  bson_free(json);
  EXPECT_NE(text.find("\"cid\" : \"dev1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"pktid\" : \"7\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"subType\" : \"00\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"type\" : \"Publish\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"$numberLong\" : \"1700000000123\""), std::string::npos) << text;
  auto back = DecodePacketDocument(doc.get());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->String(), pub->String());

  BsonPtr not_binary(BCON_NEW("cid", "x", "pkt", "text"));
  EXPECT_FALSE(DecodePacketDocument(not_binary.get()).has_value());
  BsonPtr short_bytes = BuildPacketDocument("x", "1", std::string("\x30", 1), "Publish", 0);
  EXPECT_EQ(DecodePacketDocument(short_bytes.get()).error(), ErrDecode);
}

TEST(PacketMongoDocument, IndexCommandHasTtlOnlyWhenAsked) {
  auto json = [](const BsonPtr& b) {
    char* j = bson_as_relaxed_extended_json(b.get(), nullptr);
    std::string s = j;
    bson_free(j);
    return s;
  };
  const std::string with = json(IndexCommand("in", 30));
  EXPECT_NE(with.find("\"createIndexes\" : \"in\""), std::string::npos) << with;
  EXPECT_NE(with.find("{ \"cid\" : 1 }"), std::string::npos) << with;
  EXPECT_NE(with.find("{ \"pktid\" : 1 }"), std::string::npos) << with;
  EXPECT_NE(with.find("\"expireAfterSeconds\" : 30"), std::string::npos) << with;
  EXPECT_EQ(json(IndexCommand("out", 0)).find("expireAfterSeconds"), std::string::npos);
}

// Runs against a real server only when one is named.
class MongoStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* uri = std::getenv("BRONTEL_TEST_MONGODB_URI");
    if (uri == nullptr || *uri == '\0') {
      GTEST_SKIP() << "BRONTEL_TEST_MONGODB_URI is not set: no MongoDB server to test against";
    }
    auto s = PacketMongoStore::New(uri, 0);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = std::move(*s);
    (void)store_->ResetPackets("dev1");
    (void)store_->ResetPackets("dev10");
  }
  std::unique_ptr<PacketMongoStore> store_;
};

TEST_F(MongoStoreTest, SaveLookupDeleteReset) {
  ASSERT_TRUE(store_->SavePacket("o", "dev1", *MakePublish(5, "t", "a")));
  ASSERT_TRUE(store_->SavePacket("o", "dev1", *MakePublish(5, "t", "b")));
  ASSERT_TRUE(store_->SavePacket("o", "dev10", *MakePublish(5, "t", "c")));
  EXPECT_EQ(store_->AllPackets("o", "dev1").value().size(), 2u);  // documents are not replaced
  EXPECT_EQ(store_->AllPackets("i", "dev1").value().size(), 0u);
  EXPECT_EQ(store_->LookupPacket("o", "dev1", 9).error(), ErrNoDocuments);
  ASSERT_TRUE(store_->DeletePacket("o", "dev1", 5));
  EXPECT_EQ(store_->AllPackets("o", "dev1").value().size(), 0u);
  EXPECT_EQ(store_->AllPackets("o", "dev10").value().size(), 1u);
  ASSERT_TRUE(store_->ResetPackets("dev10"));
  EXPECT_EQ(store_->AllPackets("o", "dev10").value().size(), 0u);
}

}  // namespace
}  // namespace brontel::store
