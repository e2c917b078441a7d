/*
 * Tests drive the Router through its public calls only: registration errors with their exact
 * texts, Lookup over a table of routes, and ServeHTTP answers, which are handles, redirects,
 * OPTIONS replies, 405 and 404. CleanPath and Query parsing are covered as well. The helper
 * `named` builds handles that write their route name and parameters into the body, and `serve`
 * makes a fresh request and response for each call, so every case is judged by the response alone.
 * Table-driven tests wrap each case in SCOPED_TRACE so a failure names its input.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brontel::router {
namespace {

// A handle that records the route's name and parameters in the body.
Handle named(std::string name) {
  // The name is captured by value, so the handle outlives the argument string. Parameters are
  // appended as " key=value" in route order: "/cmd/:tool/:sub" on "/cmd/test/3" gives
  // "/cmd/:tool/:sub tool=test sub=3".
  return [name](Request&, Response& w, const Params& ps) {
    w.body = name;
    for (const Param& p : ps.list()) {
      w.body += " " + std::string(p.Key) + "=" + std::string(p.Value);
    }
  };
}

// Only method, path and raw query are set on the request; the response comes back by value so a
// case can read its status, body and headers.
Response serve(const Router& r, std::string method, std::string path, std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  Response w;
  r.ServeHTTP(req, w);
  return w;
}

// Each case first registers its `first` routes, then expects the next registration to fail with
// exactly `want`. The "/PUB" case shows the pattern is lower-cased before the duplicate check, so
// the text names "/pub".
TEST(Router, RegistrationErrorsHaveExactTexts) {
  const struct {
    std::vector<std::string> first;  // registered before, all must succeed
    std::string path;
    std::string want;
  } cases[] = {
      {{}, "", "path must begin with '/' in path ''"},
      {{}, "pub", "path must begin with '/' in path 'pub'"},
      {{"/src/*path"}, "/src/*path", "a handle is already registered for path '/src/*path'"},
      {{"/pub"}, "/PUB", "a handle is already registered for path '/pub'"},
      {{"/user/:id"},
       "/user/new",
       "'new' in new path '/user/new' conflicts with existing wildcard ':id' in existing prefix "
       "'/user/:id'"},
      {{"/user/:id"},
       "/user/:name",
       "':name' in new path '/user/:name' conflicts with existing wildcard ':id' in existing "
       "prefix '/user/:id'"},
      {{"/src/*path"},
       "/src/*other",
       "'/*other' in new path '/src/*other' conflicts with existing wildcard '/*path' in "
       "existing prefix '/src/*path'"},
      {{},
       "/a/:b:c",
       "only one wildcard per path segment is allowed, has: ':b:c' in path '/a/:b:c'"},
      {{},
       "/a/:b*c/d",
       "only one wildcard per path segment is allowed, has: ':b*c/d' in path '/a/:b*c/d'"},
      {{"/user/new"},
       "/user/:id",
       "wildcard route ':id' conflicts with existing children in path '/user/:id'"},
      {{}, "/a/:", "wildcards must be named with a non-empty name in path '/a/:'"},
      {{}, "/a/*", "wildcards must be named with a non-empty name in path '/a/*'"},
      {{},
       "/a/*rest/b",
       "catch-all routes are only allowed at the end of the path in path '/a/*rest/b'"},
      {{"/src/"},
       "/src/*path",
       "catch-all conflicts with existing handle for the path segment root in path '/src/*path'"},
      {{}, "/src*path", "no / before catch-all in path '/src*path'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh router per case keeps routes from one case out of the next.
    Router r;
    for (const auto& f : c.first) {
      ASSERT_TRUE(r.GET(f, named(f)).has_value());
    }
    const Status st = r.GET(c.path, named(c.path));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(Router, ServeFilesNeedsFilepathSuffix) {
  Router r;
  const Status bad = r.ServeFiles("/static/*file", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "path must end with /*filepath in path '/static/*file'");
  std::string got;
  ASSERT_TRUE(r.ServeFiles("/static/*filepath", [&](std::string_view f, Request&, Response&) {
                 got = f;
               }).has_value());
  serve(r, "GET", "/static/css/site.css");
  EXPECT_EQ(got, "/css/site.css");
}

TEST(Router, LookupFindsStaticParamAndCatchAllRoutes) {
  Router r;
  // "/Status" is stored lower-cased, so the cases below find it through "/status" and miss it
  // through "/Status": Lookup itself does not change the case of the request path.
  const char* routes[] = {"/",
                          "/cmd/:tool/:sub",
                          "/cmd/:tool/",
                          "/src/*filepath",
                          "/search/",
                          "/search/:query",
                          "/user_:name",
                          "/user_:name/about",
                          "/files/:dir/*filepath",
                          "/doc/",
                          "/doc/go_faq.html",
                          "/info/:user/public",
                          "/info/:user/project/:project",
                          "/Status"};
  for (const char* p : routes) {
    ASSERT_TRUE(r.GET(p, named(p)).has_value()) << p;
  }
  const struct {
    std::string path;
    std::string body;  // "" when no route matches
    bool tsr;
  } cases[] = {
      {"/", "/", false},
      {"/cmd/test/", "/cmd/:tool/ tool=test", false},
      {"/cmd/test", "", true},
      {"/cmd/test/3", "/cmd/:tool/:sub tool=test sub=3", false},
      {"/src/", "/src/*filepath filepath=/", false},
      {"/src/some/file.png", "/src/*filepath filepath=/some/file.png", false},
      {"/src", "", true},
      {"/search/", "/search/", false},
      {"/search/someth!ng+in+ünìcodé", "/search/:query query=someth!ng+in+ünìcodé", false},
      {"/search/someth!ng+in+ünìcodé/", "", true},
      {"/user_gopher", "/user_:name name=gopher", false},
      {"/user_gopher/about", "/user_:name/about name=gopher", false},
      {"/files/js/inc/framework.js", "/files/:dir/*filepath dir=js filepath=/inc/framework.js",
       false},
      {"/info/gordon/public", "/info/:user/public user=gordon", false},
      {"/info/gordon/project/go", "/info/:user/project/:project user=gordon project=go", false},
      {"/doc", "", true},
      {"/doc/go_faq.html/", "", true},
      {"/status", "/Status", false},
      {"/Status", "", false},
      {"/nope", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LookupResult res = r.Lookup("GET", c.path);
    EXPECT_EQ(res.tsr, c.tsr);
    if (c.body.empty()) {
      EXPECT_EQ(res.handle, nullptr);
      continue;
    }
    // Lookup only finds the handle; the test calls it with an empty request to read the route name
    // and parameters back from the body.
    ASSERT_NE(res.handle, nullptr);
    Request req;
    Response w;
    (*res.handle)(req, w, res.params);
    EXPECT_EQ(w.body, c.body);
  }
  // Only GET routes were registered, so POST has no route at all.
  EXPECT_EQ(r.Lookup("POST", "/").handle, nullptr);
}

// Lower-casing the pattern also lower-cases parameter names, so ":ID" is found as "id" only, while
// the value keeps the request's case.
TEST(Router, ParameterNamesAreLowerCased) {
  Router r;
  ASSERT_TRUE(r.GET("/item/:ID", named("item")).has_value());
  const LookupResult res = r.Lookup("GET", "/item/AbC");
  ASSERT_NE(res.handle, nullptr);
  EXPECT_EQ(res.params.ByName("id"), "AbC");
  EXPECT_EQ(res.params.ByName("ID"), "");
}

TEST(Router, StaticLookupAllocatesNoParams) {
  Router r;
  ASSERT_TRUE(r.POST("/pub", named("pub")).has_value());
  const LookupResult res = r.Lookup("POST", "/pub");
  ASSERT_NE(res.handle, nullptr);
  // A capacity of 0 shows Lookup reserved nothing for a route without parameters.
  EXPECT_EQ(res.params.list().capacity(), 0u);
}

// The broker's routes: POST /pub, GET /brokers, GET /sys.
class BrokerRoutes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r_.POST("/pub", named("pub")).has_value());
    ASSERT_TRUE(r_.GET("/brokers", named("brokers")).has_value());
    ASSERT_TRUE(r_.GET("/sys", named("sys")).has_value());
  }
  Router r_;
};

// Redirects keep the query string and use 301 for GET and 307 for POST. A fixed-path redirect
// covers letter case, doubled slashes, "." and ".." elements. A 405 carries an Allow header
// listing the route's methods plus OPTIONS, and OPTIONS "*" lists the methods of every tree.
// CONNECT "/sys/" stays 404: the slash redirect that GET would get is not offered to another
// method.
TEST_F(BrokerRoutes, AnswersTable) {
  const struct {
    std::string method, path, query;
    int status;
    std::string body, location, allow, content_type;
  } cases[] = {
      {"POST", "/pub", "", 200, "pub", "", "", ""},
      {"GET", "/sys", "token=x", 200, "sys", "", "", ""},
      {"POST", "/pub/", "topic=a", 307, "", "/pub?topic=a", "", ""},
      {"GET", "/sys/", "", 301, "", "/sys", "", ""},
      {"GET", "/Brokers", "", 301, "", "/brokers", "", ""},
      {"POST", "/PUB", "topic=a&qos=1", 307, "", "/pub?topic=a&qos=1", "", ""},
      {"GET", "/SYS/", "", 301, "", "/sys", "", ""},
      {"GET", "//sys", "", 301, "", "/sys", "", ""},
      {"GET", "/a/../sys", "", 301, "", "/sys", "", ""},
      {"POST", "/./pub", "", 307, "", "/pub", "", ""},
      {"GET", "/pub", "", 405, "Method Not Allowed\n", "", "POST, OPTIONS",
       "text/plain; charset=utf-8"},
      {"PUT", "/sys", "", 405, "Method Not Allowed\n", "", "GET, OPTIONS",
       "text/plain; charset=utf-8"},
      {"POST", "/nothing", "", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"GET", "/", "", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"CONNECT", "/sys/", "", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
      {"OPTIONS", "/pub", "", 200, "", "", "POST, OPTIONS", ""},
      {"OPTIONS", "*", "", 200, "", "", "GET, POST, OPTIONS", ""},
      {"OPTIONS", "/nothing", "", 404, "404 page not found\n", "", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // An empty expected header means Get must return "" for it.
    const Response w = serve(r_, c.method, c.path, c.query);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.header.Get("Location"), c.location);
    EXPECT_EQ(w.header.Get("Allow"), c.allow);
    EXPECT_EQ(w.header.Get("Content-Type"), c.content_type);
  }
}

// The redirected Location is percent-escaped, so a decoded CR LF or a blank cannot split or end
// the header. A "?" or "#" inside the path is escaped too, so only the real query follows the "?".
// Cleaning collapses leading slashes, so "//evil.com/" becomes the path "/evil.com" rather than a
// scheme-relative URL that would point at another host.
TEST_F(BrokerRoutes, RedirectLocationIsEscapedAndStaysOnSite) {
  Router r;
  ASSERT_TRUE(r.GET("/a b/:x", named("x")).has_value());
  ASSERT_TRUE(r.GET("/evil.com", named("evil")).has_value());
  const struct {
    std::string path, query, location;
  } cases[] = {
      // A decoded CR LF or blank never reaches the header unescaped.
      {"/A B/x\r\nSet-Cookie: a=b/", "", "/a%20b/x%0D%0ASet-Cookie:%20a=b"},
      {"/a b/x?#/", "q=1", "/a%20b/x%3F%23?q=1"},
      // A path of several leading slashes must not become "//host".
      {"//evil.com/", "", "/evil.com"},
      {"//Evil.com", "", "/evil.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Response w = serve(r, "GET", c.path, c.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header.Get("Location"), c.location);
  }
}

TEST(Router, SwitchesAndCustomHandlers) {
  Router r;
  ASSERT_TRUE(r.POST("/pub", named("pub")).has_value());
  // With all four switches off, a trailing slash, a case difference, a wrong method and OPTIONS
  // each fall through to 404.
  r.RedirectTrailingSlash = false;
  r.RedirectFixedPath = false;
  r.HandleMethodNotAllowed = false;
  r.HandleOPTIONS = false;
  EXPECT_EQ(serve(r, "POST", "/pub/").status, 404);
  EXPECT_EQ(serve(r, "POST", "/PUB").status, 404);
  EXPECT_EQ(serve(r, "GET", "/pub").status, 404);
  EXPECT_EQ(serve(r, "OPTIONS", "/pub").status, 404);
  r.HandleMethodNotAllowed = true;
  r.NotFound = [](Request&, Response& w) { w.status = 410; };
  r.MethodNotAllowed = [](Request&, Response& w) { w.status = 418; };
  EXPECT_EQ(serve(r, "GET", "/nothing").status, 410);
  const Response w = serve(r, "GET", "/pub");
  EXPECT_EQ(w.status, 418);
  // The Allow header is still set when a custom MethodNotAllowed handler writes the response.
  EXPECT_EQ(w.header.Get("Allow"), "POST, OPTIONS");
}

TEST(Router, PanicHandlerReceivesHandlerFailures) {
  Router r;
  ASSERT_TRUE(r.GET("/boom", [](Request&, Response&, const Params&) {
                 throw std::runtime_error("boom");
               }).has_value());
  std::string seen;
  // The handler receives the exception as an exception_ptr; rethrowing it inside a try is the way
  // to read its message.
  r.PanicHandler = [&](Request&, Response& w, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
    w.status = 500;
  };
  EXPECT_EQ(serve(r, "GET", "/boom").status, 500);
  EXPECT_EQ(seen, "boom");
}

// The correction lower-cases multibyte letters ("/Π" to "/π", "Ä" to "ä") but keeps parameter and
// catch-all values as sent: "/ABD/Val/GHI" becomes "/abd/Val/ghi". It also adds or drops a
// trailing slash in the same redirect, as in "/B" to "/b/" and "/HI/" to "/hi". "/NO" stays 404,
// because only "/no/a" and "/no/b" exist.
TEST(Router, CaseInsensitiveCorrection) {
  Router r;
  const char* routes[] = {"/hi",   "/b/", "/abc/def",  "/abd/:x/ghi", "/doc/go/away/", "/no/a",
                          "/no/b", "/Π",  "/u/äpfêl/", "/w/:p/*rest", "/ΣΣ/x"};
  for (const char* p : routes) {
    ASSERT_TRUE(r.GET(p, named(p)).has_value()) << p;
  }
  const struct {
    std::string in, location;
    int status;
  } cases[] = {
      {"/HI", "/hi", 301},
      {"/HI/", "/hi", 301},
      {"/B", "/b/", 301},
      {"/ABC/DEF", "/abc/def", 301},
      {"/ABD/Val/GHI", "/abd/Val/ghi", 301},
      {"/DOC/GO/AWAY", "/doc/go/away/", 301},
      {"/Π", "/π", 301},
      {"/U/ÄPFÊL/", "/u/äpfêl/", 301},
      {"/W/Key/Some/Rest", "/w/Key/Some/Rest", 301},
      {"/σσ/X", "/σσ/x", 301},
      {"/NO", "", 404},
      {"/no/c", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Response w = serve(r, "GET", c.in);
    EXPECT_EQ(w.status, c.status);
    // The expected Location is escaped the same way the router escapes it, so non-ASCII letters
    // compare as percent-encoded bytes.
    EXPECT_EQ(w.header.Get("Location"), EscapePath(c.location));
  }
}

// The cases cover an empty input becoming "/", ".." above the root being dropped
// ("/abc/../../../x" gives "/x"), a kept trailing slash, and names that merely start or end with
// dots, such as "..a", which are not "." or ".." elements.
TEST(CleanPath, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/../a", "/a"},
      {"abc/def/../ghi", "/abc/ghi"},
      {"/a//b/./c/", "/a/b/c/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"/abc/..", "/"},
      {"/abc/../../../x", "/x"},
      {"/./", "/"},
      {"/a/./b/../../c/", "/c/"},
      {"///a///b///", "/a/b/"},
      {"/..a/b..", "/..a/b.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Both '&' and ';' separate pairs, and empty pairs are skipped. A key without '=' has value "".
// "+" decodes to a space, and keys are decoded too ("%41" gives "A"). The pair "x=%zz" has a bad
// escape and is left out entirely. "==v" splits at the first '=' into key "" and value "=v". Get
// returns the first of duplicate keys.
TEST(Query, SplitsDecodesAndKeepsFirstValue) {
  const Query q("topic=a%2Fb;qos=1&qos=2&retain&&x=%zz&msg=hello+world&%41=%42&==v");
  EXPECT_EQ(q.Get("topic"), "a/b");
  EXPECT_EQ(q.Get("qos"), "1");
  EXPECT_EQ(q.Get("retain"), "");
  EXPECT_EQ(q.Get("msg"), "hello world");
  EXPECT_EQ(q.Get("A"), "B");
  EXPECT_EQ(q.Get("x"), "");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"topic", "a/b"},       {"qos", "1"}, {"qos", "2"}, {"retain", ""},
      {"msg", "hello world"}, {"A", "B"},   {"", "=v"}};
  // pairs keeps every decoded pair in input order, duplicates included.
  EXPECT_EQ(q.pairs(), want);
}

}  // namespace
}  // namespace brontel::router
