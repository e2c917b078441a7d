#pragma once

// Router dispatches HTTP requests to handlers by method and path.
//
// DESIGN. One compressed prefix tree (radix tree) per method holds the
// routes. A route is a path pattern with static text, named parameters
// (":name", one path segment) and an optional final catch-all ("*name", the
// rest of the path). Each node's static children are kept in descending
// order of how many routes pass through them, and the first byte of each
// child's label is kept in `indices`, so a lookup compares one byte per
// branch. Beyond dispatch the router redirects paths that differ from a route
// only by a trailing slash or by letter case and redundant elements, answers
// OPTIONS with the allowed methods, and tells 405 from 404.
//
// Routes are registered before serving starts; afterwards the trees are only
// read, so ServeHTTP may run on many threads at once without locks.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "router/http.h"

namespace brontel::router {

namespace internal {
struct Node;
}  // namespace internal

// Param is one route parameter. Key points into the route table, Value into
// the request path: both stay valid while the handler runs.
struct Param {
  std::string_view Key;
  std::string_view Value;
};

// The parameters of a matched route, in the order they appear in it.
class Params {
 public:
  // The value of the first parameter called `name`, or "".
  std::string_view ByName(std::string_view name) const;

  std::vector<Param>& list() { return list_; }
  const std::vector<Param>& list() const { return list_; }

 private:
  std::vector<Param> list_;
};

// The handler of a route: the request, its response and the route's parameters.
using Handle = std::function<void(Request&, Response&, const Params&)>;

// A file server for ServeFiles: called with the file path taken from the
// request ("/css/site.css"); it must confine that path itself.
using FileServer = std::function<void(std::string_view filepath, Request&, Response&)>;

// What Lookup finds for a method and path.
struct LookupResult {
  const router::Handle* handle = nullptr;  // nullptr: no route
  Params params;
  bool tsr = false;  // a route exists with (without) a trailing slash
};

class Router {
 public:
  // The four switches on, the handlers unset.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handle` for `method` and `path`. The pattern is lower-cased
  // first. Fails with the route table's error text (a programming error;
  // the caller stops the process): a pattern not starting with "/", the same
  // route twice, conflicting wildcards, unnamed or misplaced wildcards.
  [[nodiscard]] Status Handle(std::string_view method, std::string_view path,
                              router::Handle handle);
  [[nodiscard]] Status GET(std::string_view path, router::Handle handle);
  [[nodiscard]] Status HEAD(std::string_view path, router::Handle handle);
  [[nodiscard]] Status OPTIONS(std::string_view path, router::Handle handle);
  [[nodiscard]] Status POST(std::string_view path, router::Handle handle);
  [[nodiscard]] Status PUT(std::string_view path, router::Handle handle);
  [[nodiscard]] Status PATCH(std::string_view path, router::Handle handle);
  [[nodiscard]] Status DELETE(std::string_view path, router::Handle handle);

  // Registers a plain handler; the route's parameters are dropped.
  [[nodiscard]] Status Handler(std::string_view method, std::string_view path,
                               router::HandlerFunc handler);
  [[nodiscard]] Status HandlerFunc(std::string_view method, std::string_view path,
                                   router::HandlerFunc handler);

  // Registers GET `path`, which must end with "/*filepath", to call `files`
  // with the "filepath" parameter.
  [[nodiscard]] Status ServeFiles(std::string_view path, FileServer files);

  // The route for a method and path, without calling it. Allocates only
  // when the route has parameters.
  LookupResult Lookup(std::string_view method, std::string_view path) const;

  // Dispatches one request: the route's handle, a redirect (301 for GET, 307
  // otherwise), an OPTIONS answer, 405 or 404.
  void ServeHTTP(Request& r, Response& w) const;

  bool RedirectTrailingSlash = true;
  bool RedirectFixedPath = true;
  bool HandleMethodNotAllowed = true;
  bool HandleOPTIONS = true;
  router::HandlerFunc NotFound;          // unset: "404 page not found"
  router::HandlerFunc MethodNotAllowed;  // unset: "Method Not Allowed"
  // Receives exceptions thrown by handlers; unset: they propagate.
  std::function<void(Request&, Response&, std::exception_ptr)> PanicHandler;

 private:
  void serve(Request& r, Response& w) const;
  std::string allowed(std::string_view path, std::string_view req_method) const;
  const internal::Node* tree(std::string_view method) const;

  std::map<std::string, std::unique_ptr<internal::Node>, std::less<>> trees_;
};

// The canonical form of a URL path: a leading "/", no repeated slashes, no
// "." elements, ".." removing the element before it; a trailing "/" is kept.
std::string CleanPath(std::string_view p);

}  // namespace brontel::router
