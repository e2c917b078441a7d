/*
 * Runs requests through CORS in front of a router that serves only POST /pub, and checks the CORS
 * headers on every kind of answer the router gives.
 */
#include "cors/cors.h"

#include <gtest/gtest.h>

#include <string>

#include "router/router.h"

namespace brontel::cors {
namespace {

class CorsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_
                    .POST("/pub", [](router::Request&, router::Response& w,
                                     const router::Params&) { w.body = R"({"ok":true})"; })
                    .has_value());
    // Captures `this`, so the chain routes through the fixture's own router_.
    chain_ = CORS([this](router::Request& r, router::Response& w) { router_.ServeHTTP(r, w); });
  }

  router::Response serve(std::string method, std::string path) {
    router::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    router::Response w;
    chain_(r, w);
    return w;
  }

  router::Router router_;
  router::HandlerFunc chain_;
};

TEST_F(CorsTest, HeadersOnEveryAnswer) {
  const struct {
    std::string method, path;
    int status;
    std::string body, content_type, allow, location;
  } cases[] = {
      {"OPTIONS", "/pub", 200, "", "", "", ""},
      {"OPTIONS", "/any/where", 200, "", "", "", ""},
      {"POST", "/pub", 200, R"({"ok":true})", "application/json;charset=utf-8", "", ""},
      {"POST", "/pub/", 307, "", "application/json;charset=utf-8", "", "/pub"},
      {"GET", "/pub", 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "POST, OPTIONS",
       ""},
      {"GET", "/x", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
  };
  // OPTIONS stops in the wrapper before the content type is set, hence its empty Content-Type. The
  // router's 405 and 404 replace the JSON type with text/plain, the 405 lists POST and OPTIONS in
  // Allow, and "/pub/" is redirected with 307 to "/pub".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const router::Response w = serve(c.method, c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Headers"),
              "Authorization,Content-Length,Content-Type,Content-Base64");
    EXPECT_EQ(w.header.Get("Access-Control-Allow-Methods"), "GET,PUT,POST,DELETE,PATCH");
    EXPECT_EQ(w.header.Get("Content-Type"), c.content_type);
    // Has and Get are both checked, so an empty expected Allow means the header is absent, not
    // present and empty.
    EXPECT_EQ(w.header.Has("Allow"), !c.allow.empty());
    EXPECT_EQ(w.header.Get("Allow"), c.allow);
    EXPECT_EQ(w.header.Get("Location"), c.location);
  }
}

}  // namespace
}  // namespace brontel::cors
