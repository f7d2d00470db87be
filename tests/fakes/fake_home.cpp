#include "fakes/fake_internal.hpp"

namespace qa::fakes {
namespace {
class Default final : public Behaviour {
 public:
  Answer answer(const RecordedRequest& request) override { return notFound(request); }
  void reset() override {}
};
}  // namespace

std::string defaultUpdateBytes() { return "fake update"; }
std::unique_ptr<Behaviour> makeHome(const Endpoint&, std::function<std::string()>) { return std::make_unique<Default>(); }
}  // namespace qa::fakes
