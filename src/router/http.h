#pragma once

// The small request/response interface every HTTP layer of the broker speaks
// (router, CORS wrapper, rate limiter, endpoints). The HTTP server turns the
// bytes of one request into a Request, runs the handler chain, and writes the
// Response back; nothing here depends on the HTTP library, so the layers are
// tested without sockets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brontel::router {

// Header is an ordered list of header fields; names compare without regard
// to letter case. Not thread-safe.
class Header {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field called `name` by one with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Request is one HTTP request with its whole body already read.
struct Request {
  std::string method;     // "GET", "POST", ...
  std::string path;       // the target's path, percent-decoded ("*" for "OPTIONS *")
  std::string raw_query;  // the target's query as sent, without "?"
  Header header;
  std::string body;
  std::string remote_addr;  // "host:port" of the peer
};

// Response is the answer a handler builds; the server writes it once the
// handler returns. A handler that sets nothing answers 200 with no body.
struct Response {
  int status = 200;
  Header header;
  std::string body;
};

// The type of every layer of the chain.
using HandlerFunc = std::function<void(Request&, Response&)>;

// Answers `status` with `text` and a line feed as a plain-text body.
void PlainError(Response& w, std::string_view text, int status);

// Percent-decodes a URL path ("+" stays "+"). Empty on a bad escape.
std::optional<std::string> UnescapePath(std::string_view s);

// Percent-encodes a decoded path so that it can stand in a Location header:
// everything but the unreserved characters and "/$&+,:;=@" is escaped, so
// no control byte, blank or "?"/"#" survives.
std::string EscapePath(std::string_view path);

// The query of a URL as key/value pairs in the order they appear: pairs are
// split at "&" and ";", a pair at its first "=", both halves are
// percent-decoded with "+" read as a blank. Empty pairs are skipped, pairs
// with a bad escape dropped.
class Query {
 public:
  explicit Query(std::string_view raw);
  // The first value of `key`, or "" when absent.
  std::string_view Get(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace brontel::router
