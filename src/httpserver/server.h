#pragma once

// The broker's HTTP/1.1 server: keep-alive, pipelining and chunked request
// bodies, each request handled as a task of the executor.
//
// DESIGN. One I/O thread (the caller of Serve) runs every socket operation
// of the server on an Asio io_context. A connection reads one request at a
// time: it waits for the first byte under the idle deadline, then reads the
// header and the body under the read deadline, with the header and body caps
// enforced by the parser (the body cap is checked against Content-Length
// before any body byte is read, and again while chunks arrive). The complete
// request is handed to the executor; the handler may block (it is never on
// the I/O thread), and its response is posted back to the I/O thread and
// written before the next request of the connection is read, so pipelined
// requests are answered in order. Shutdown closes the listener and every
// idle connection at once, lets running requests finish up to a limit, then
// closes whatever is left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "router/http.h"

namespace brontel {
class Executor;
}  // namespace brontel

namespace brontel::httpserver {

namespace internal {
struct ServerState;
}  // namespace internal

// Serve's result once Shutdown ended it.
inline const Error ErrServerClosed{"http: Server closed"};
// Shutdown's result when requests were still running at its limit.
inline const Error ErrShutdownTimeout{"context deadline exceeded"};

struct Options {
  std::int64_t max_body = 268435455;   // larger bodies: 413
  std::size_t max_header = 64 * 1024;  // larger request line + header: 431
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);   // one whole request
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);  // between requests
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);  // one response
  Executor* executor = nullptr;  // runs the handler; nullptr: Executor::Default()
};

class Server {
 public:
  // Binds and listens on `address` ("host:port"; an empty host means every
  // interface). Fails when the address cannot be resolved or bound, with a
  // text naming the address. Nothing is served before Serve is called.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                              router::HandlerFunc handler,
                                                              Options options = {});

  // Ends the server (Shutdown with no grace) and waits for handler tasks
  // still running, so nothing refers to the server afterwards.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as "host:port" ("[::]:8081").
  std::string Addr() const;

  // Serves on the calling thread until Shutdown; returns ErrServerClosed
  // then. Call at most once.
  [[nodiscard]] Status Serve();

  // Stops accepting, closes idle connections at once and waits up to
  // `limit` for running requests to be answered; then closes every
  // connection left and ends Serve. Fails with ErrShutdownTimeout when the
  // limit cut requests short. Blocks; safe from any thread but the I/O one.
  [[nodiscard]] Status Shutdown(std::chrono::nanoseconds limit);

 private:
  explicit Server(std::unique_ptr<internal::ServerState> impl);
  std::unique_ptr<internal::ServerState> impl_;
};

}  // namespace brontel::httpserver
