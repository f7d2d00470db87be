#pragma once
// What the fuzz targets share: reading the fuzzer's bytes, and an HTTP client
// that answers every call with the same outside answer.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace qa::fuzz {

// The input as a choice byte or two followed by the text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  // One byte, taken from the front; 0 once the input is spent.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Statuses an outside service really answers with, so that both the success
// and the refusal readers get the fuzzer's text.
inline int statusFrom(std::uint8_t b) {
  constexpr int kStatuses[] = {200, 200, 200, 200, 201, 204, 400, 401, 403, 404, 409, 413, 422, 429, 500, 503};
  return kStatuses[b % std::size(kStatuses)];
}

// Answers up to `times` calls with the same status, body and headers, then
// fails as a dead connection would: a reader that pages through answers
// cannot loop for ever.
class SameAnswer : public net::Client {
 public:
  SameAnswer(int status, std::string body, std::vector<net::Header> headers = {}, int times = 8) : times_(times) {
    answer_.status = status;
    answer_.body = std::move(body);
    answer_.headers = std::move(headers);
  }

  Result<net::ClientResponse> send(const Context&, const net::ClientRequest&,
                                   const net::ReceiveOptions& options) override {
    std::lock_guard lock(mu_);
    if (times_-- <= 0) return fail("connection reset");
    net::ClientResponse r = answer_;
    if (r.body.size() > options.maxBody) {
      r.body.resize(options.maxBody);
      r.truncated = true;
    }
    if (options.sink) {
      if (auto s = options.sink(r.body); !s) return fail(s.error());
      r.body.clear();
    }
    return r;
  }

 private:
  std::mutex mu_;
  net::ClientResponse answer_;
  int times_;
};

}  // namespace qa::fuzz
