// Gemini's answers: the first byte picks the reader, the second the status;
// the rest is the answer body (or the model's text, for the readers of what
// the model wrote).

#include <memory>

#include "fuzz_support.hpp"
#include "gemini/gemini.hpp"
#include "gemini/writer.hpp"

using namespace qa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t call = in.byte();
  const int status = fuzz::statusFrom(in.byte());
  const std::string body(in.rest());
  auto client = std::make_shared<fuzz::SameAnswer>(status, body);
  const Gemini gemini("https://gemini.example/v1beta", "gk-fuzz", "gemini-2.5-flash", client);
  const Context ctx = Context::background();

  switch (call % 7) {
    case 0: (void)answerText(body); break;
    case 1: (void)geminiError(status, body); break;
    case 2: (void)gemini.listModels(ctx); break;
    case 3: (void)gemini.PickModel(ctx); break;
    case 4: (void)gemini.JSON(ctx, "system", {Part{"text", "", ""}}, OrderedJson::object(), 0.5); break;
    case 5: {
      // What the writer does with the model's text once it is JSON.
      WrittenAd ad;
      if (parseRecord(body, ad, [](const Json& j, WrittenAd& w) { fromJson(j, w); })) (void)clean(ad, 5000);
      break;
    }
    case 6: (void)WriteAd(gemini, ctx, Config{}, ProductBrief{}, std::nullopt); break;
  }
  return 0;
}
