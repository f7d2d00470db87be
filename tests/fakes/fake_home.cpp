// The fake home server: the check-in endpoint and the update download. By
// default no update is offered; FakeServices::offerUpdate scripts one.

#include "fakes/fake_data.hpp"
#include "fakes/fake_internal.hpp"

namespace qa::fakes {
namespace {

using json = nlohmann::json;

class Home final : public Behaviour {
 public:
  explicit Home(std::function<std::string()> updateBytes) : updateBytes_(std::move(updateBytes)) {}

  void reset() override {}

  Answer answer(const RecordedRequest& r) override {
    const std::string path = r.path();
    if (path == "/api/ping") {
      if (r.method != "POST") return jsonValue({{"error", "method not allowed"}}, 405);
      const auto body = jsonObjectBody(r);
      // The check-in must carry an installation id and the counts, and nothing
      // else is needed to answer it.
      if (!body || text(*body, "id").empty() || text(*body, "version").empty() || text(*body, "platform").empty()) {
        return jsonValue({{"error", "bad check-in"}}, 400);
      }
      return jsonValue({{"latest", nullptr}});
    }
    if (after(path, "/download/") && r.method == "GET") {
      Answer a;
      a.headers.push_back({"Content-Type", "application/octet-stream"});
      a.body = updateBytes_();
      return a;
    }
    return notFound(r);
  }

 private:
  std::function<std::string()> updateBytes_;
};

}  // namespace

std::string defaultUpdateBytes() { return std::string(data::kDefaultUpdateBytes); }

std::unique_ptr<Behaviour> makeHome(const Endpoint&, std::function<std::string()> updateBytes) {
  return std::make_unique<Home>(std::move(updateBytes));
}

}  // namespace qa::fakes
