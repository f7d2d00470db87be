#pragma once
// An HTTP client that answers from a list instead of the network, for unit
// tests of readers that sit behind one Zernio call.

#include <deque>
#include <mutex>
#include <vector>

#include "net/http_client.hpp"

namespace qa::testing {

class StubClient : public net::Client {
 public:
  void answer(int status, std::string body, std::vector<net::Header> headers = {}) {
    net::ClientResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(r));
  }

  Result<net::ClientResponse> send(const Context&, const net::ClientRequest& request,
                                   const net::ReceiveOptions&) override {
    std::lock_guard lock(mu_);
    sent_.push_back(request);
    if (answers_.empty()) return fail("stub: no answer left");
    net::ClientResponse r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }

  std::vector<net::ClientRequest> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<net::ClientResponse> answers_;
  std::vector<net::ClientRequest> sent_;
};

}  // namespace qa::testing
