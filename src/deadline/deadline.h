#pragma once

#include <chrono>
#include <memory>

#include "deadline/conn.h"

namespace brontel::deadline {

// Deadliner wraps a connection so that every read and every write carries a
// fresh deadline `T` from its start: a read or write that cannot proceed
// within T fails with the connection's time-out error, while an idle
// connection, on which nothing is pending, never times out. The other
// operations pass through unchanged.
class Deadliner final : public Conn {
 public:
  Deadliner(std::unique_ptr<Conn> conn, std::chrono::nanoseconds t)
      : T(t), conn_(std::move(conn)) {}

  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    if (Status s = conn_->SetReadDeadline(Clock::now() + T); !s) return Fail(s.error());
    return conn_->Read(p);
  }
  IoResult Write(std::span<const std::uint8_t> p) override {
    if (Status s = conn_->SetWriteDeadline(Clock::now() + T); !s) return {0, s.error()};
    return conn_->Write(p);
  }
  [[nodiscard]] Status Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  [[nodiscard]] Status SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  [[nodiscard]] Status SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  [[nodiscard]] Status SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  [[nodiscard]] Result<UniqueFd> File() override { return conn_->File(); }

  // The wrapped connection.
  Conn& conn() { return *conn_; }

  // The deadline distance of every read and write.
  const std::chrono::nanoseconds T;

 private:
  std::unique_ptr<Conn> conn_;
};

}  // namespace brontel::deadline
