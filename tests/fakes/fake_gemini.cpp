#include "fakes/fake_internal.hpp"

namespace qa::fakes {
namespace {
class Default final : public Behaviour {
 public:
  Answer answer(const RecordedRequest& request) override { return notFound(request); }
  void reset() override {}
};
}  // namespace

std::unique_ptr<Behaviour> makeGemini(const Endpoint&) { return std::make_unique<Default>(); }
}  // namespace qa::fakes
