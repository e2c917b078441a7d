/*
 * Tests the service JSON encoding and the exact datagrams the client puts on the wire. The fixture
 * binds a UDP socket on a free loopback port, dials the client at it and reads raw datagrams.
 * AnswerWith plays the service on a thread that replies with an acknowledgement carrying the
 * request's message ID and token. Tests that expect an answer start that thread before the request
 * and join it before checking anything.
 */
#include "broker/extension_coap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "coap/addr.h"
#include "coap/server.h"
#include "testutil/hex.h"

namespace brontel::broker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Hex;

TEST(EncodeServiceJSON, KeyOrderAndEscapes) {
  const struct {
    json value;
    std::string want;
  } cases[] = {
      {json{{"username", "u"},
            {"remote", "1.2.3.4:5"},
            {"password", "p"},
            {"ok", true},
            {"cid", "c1"}},
       R"({"cid":"c1","ok":true,"password":"p","remote":"1.2.3.4:5","username":"u"})"},
      {json{{"topic", "a<b>&c"}, {"qos", 1}, {"Z", "upper before lower"}},
       R"({"Z":"upper before lower","qos":1,"topic":"a\u003cb\u003e\u0026c"})"},
      {json{{"err", "line\nbreak\t\"q\"\\"}}, R"({"err":"line\nbreak\t\"q\"\\"})"},
      {json{{"cid", std::string("a\xff"
                                "b")}},
       "{\"cid\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {json{{"x", "\xE2\x80\xA8\xE2\x80\xA9"}}, R"({"x":"\u2028\u2029"})"},
      {json{{"topic", json::array({"a", "b"})}}, R"({"topic":["a","b"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeServiceJSON(c.value), c.want);
  }
}

// A UDP socket standing in for the service, reading raw datagrams.
class ExtensionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto fd = coap::ListenUDP("udp", "127.0.0.1:0");
    ASSERT_TRUE(fd);
    peer_ = std::move(*fd);
    // A 2 s receive timeout keeps Recv from hanging when the client sends nothing; Recv then
    // returns an empty string.
    timeval tv{2, 0};
    ::setsockopt(peer_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Binding to port 0 lets the kernel pick a port; LocalAddr reports it so the client can dial
    // it.
    auto svc = CoapExtensionService::Dial(coap::LocalAddr(peer_.get()).String(), "tk");
    ASSERT_TRUE(svc) << svc.error().text();
    svc_ = *svc;
  }

  // Receives one datagram; `from` gets the sender.
  std::string Recv(coap::Addr* from) {
    char buf[4096];
    // recvfrom reads the address buffer size on input and writes the real address length back.
    from->len = sizeof(from->storage);
    const ssize_t n = ::recvfrom(peer_.get(), buf, sizeof(buf), 0, from->sa(), &from->len);
    return n < 0 ? std::string() : std::string(buf, n);
  }

  // Answers the next request with `payload` (same message ID, acknowledgement).
  std::jthread AnswerWith(std::string payload, std::string* got) {
    // The payload is captured by value because the thread can outlive the argument. `got` must
    // outlive the thread, which holds because every caller joins it before reading.
    return std::jthread([this, payload, got] {
      coap::Addr from;
      *got = Recv(&from);
      coap::Message req;
      // A failed ASSERT here only returns from the lambda; the failure is still recorded for the
      // test.
      ASSERT_TRUE(req.UnmarshalBinary(*got));
      coap::Message ans;
      ans.Type = coap::COAPType::Acknowledgement;
      ans.Code = coap::COAPCode::Content;
      ans.MessageID = req.MessageID;
      ans.Token = req.Token;
      ans.Payload = payload;
      ASSERT_TRUE(coap::Transmit(peer_.get(), &from, ans));
    });
  }

  UniqueFd peer_;
  std::shared_ptr<CoapExtensionService> svc_;
};

TEST_F(ExtensionTest, RequestDatagramAndAnswer) {
  std::string got;
  std::jthread service = AnswerWith(R"({"ok":true,"rep":true,"topic":["x/y"]})", &got);
  auto answer = svc_->Request("/auth", json{{"cid", "c1"},
                                            {"username", "u"},
                                            {"password", "p"},
                                            {"remote", "1.2.3.4:5"},
                                            {"ok", true}});
  service.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, json::parse(R"({"ok":true,"rep":true,"topic":["x/y"]})"));
  ASSERT_GE(got.size(), 4u);
  // Confirmable GET, token "tk", ETag "raugsl", Uri-Path "auth", Max-Age 3.
  EXPECT_EQ(Hex(got.substr(0, 2)), "4201");
  // Options are delta-encoded. 0x46 is ETag (option 4) with 6 bytes. 0x74 adds 7, giving Uri-Path
  // (11) with 4 bytes. 0x31 adds 3, giving Max-Age (14) with the 1-byte value 3. Then 0xFF marks
  // the payload.
  EXPECT_EQ(got.substr(4),
            std::string("tk") + "\x46raugsl" + "\x74" + "auth" + "\x31\x03" + "\xff" +
                R"({"cid":"c1","ok":true,"password":"p","remote":"1.2.3.4:5","username":"u"})");
}

TEST_F(ExtensionTest, NoticeIsNonConfirmableAndWaitsForNothing) {
  // No answering thread runs; Notify returns without waiting for one.
  svc_->Notify("/term", json{{"cid", "c1"}, {"ok", false}, {"err", "safe disconnect"}});
  coap::Addr from;
  const std::string got = Recv(&from);
  ASSERT_GE(got.size(), 4u);
  // 0x52 differs from 0x42 only in the type bits, which here mean Non-confirmable.
  EXPECT_EQ(Hex(got.substr(0, 2)), "5201");
  EXPECT_EQ(got.substr(4), std::string("tk") + "\x46raugsl" + "\x74" + "term" + "\x31\x03" +
                               "\xff" + R"({"cid":"c1","err":"safe disconnect","ok":false})");
}

TEST_F(ExtensionTest, MessageIDsDifferPerMessage) {
  svc_->Notify("/term", json::object());
  svc_->Notify("/term", json::object());
  coap::Addr from;
  const std::string a = Recv(&from);
  const std::string b = Recv(&from);
  ASSERT_GE(a.size(), 4u);
  ASSERT_GE(b.size(), 4u);
  // Bytes 2 and 3 are the message ID.
  EXPECT_NE(a.substr(2, 2), b.substr(2, 2));
}

TEST_F(ExtensionTest, AnswerErrors) {
  const struct {
    const char* payload;
    std::optional<Error> want;  // nullopt: any parser error
  } cases[] = {
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[1,2]", ErrAnswerNotObject},
      {"\"ok\"", ErrAnswerNotObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string got;
    std::jthread service = AnswerWith(c.payload, &got);
    auto answer = svc_->Request("/sub", json{{"ok", true}});
    service.join();
    ASSERT_FALSE(answer);
    if (c.want) {
      EXPECT_EQ(answer.error(), *c.want);
    } else {
      EXPECT_NE(answer.error().text(), "");
    }
  }
  EXPECT_EQ(ErrResultNil.text(), "result nil");
}

TEST_F(ExtensionTest, SilentServiceTimesOut) {
  // Nothing answers because no AnswerWith thread runs. The shorter timeout makes the request fail
  // after about 300 ms.
  svc_->conn().SetTimeout(300ms);
  auto answer = svc_->Request("/pub", json{{"ok", true}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), coap::ErrTimeout);
}

TEST(CoapExtensionService, RefusesTokenLongerThanEight) {
  // Nine bytes exceed the limit of eight, while exactly eight is accepted. Dialing UDP succeeds
  // even with no peer listening.
  auto svc = CoapExtensionService::Dial("127.0.0.1:5683", "123456789");
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().text(), "invalid token length");
  EXPECT_TRUE(CoapExtensionService::Dial("127.0.0.1:5683", "12345678"));
  auto bad = CoapExtensionService::Dial("no-port", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial udp no-port: address no-port: missing port in address");
}

}  // namespace
}  // namespace brontel::broker
