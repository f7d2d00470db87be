// Zernio's answers, as each reader of the client meets them: the first byte
// picks the call, the second the status; the rest is the answer body, given
// to every request the call makes.

#include <memory>

#include "fuzz_support.hpp"
#include "zernio/ads.hpp"
#include "zernio/zernio.hpp"

using namespace qa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t call = in.byte();
  const int status = fuzz::statusFrom(in.byte());
  const std::vector<net::Header> headers = {{"Retry-After", status == 429 ? std::string(in.rest().substr(0, 4)) : ""}};
  auto client = std::make_shared<fuzz::SameAnswer>(status, std::string(in.rest()), headers);
  const Zernio z(client, "https://zernio.example/api/v1", "zk-fuzz");
  const Ads ads(z, "acc-1", "act_1");
  const Context ctx = Context::background();
  AdForm form;
  form.Name = "x";
  form.Destination = "messenger";
  form.Budget = 1000;
  form.BudgetType = "daily";
  form.WilayaIDs = {16};
  Media media;
  media.Kind = "image";
  media.Hash = "h";
  Json body = Json::object();

  switch (call % 17) {
    case 0: (void)z.defaultProfile(ctx); break;
    case 1: (void)z.PageConnectURL(ctx, "http://127.0.0.1:1/connected"); break;
    case 2: (void)z.AdsConnectURL(ctx, "104857600123456", "http://127.0.0.1:1/connected"); break;
    case 3: (void)z.Accounts(ctx); break;
    case 4: (void)z.Presign(ctx, "a.mp4", "video/mp4", 1000); break;
    case 5: (void)ads.AdAccounts(ctx); break;
    case 6: (void)ads.Finance(ctx); break;
    case 7: (void)ads.Tree(ctx, 30, false); break;
    case 8: (void)ads.Tree(ctx, 7, true); break;
    case 9: (void)ads.Timeline(ctx, 30); break;
    case 10: (void)ads.UploadImage(ctx, "\xFF\xD8\xFF", "a.jpg"); break;
    case 11: (void)ads.UploadVideo(ctx, "https://cdn.example/a.mp4", "a"); break;
    case 12: (void)ads.VideoStatus(ctx, "v1"); break;
    case 13: (void)ads.RegionKey(ctx, "Alger"); break;
    case 14: (void)ads.Validate(ctx, body); break;
    case 15: (void)ads.Create(ctx, body, "key-1"); break;
    case 16: (void)ads.Previews(ctx, "104857600123456", form, media); break;
  }
  return 0;
}
