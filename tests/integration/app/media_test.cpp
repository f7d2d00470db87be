// The media library against the fake services: uploads of photos and videos
// (streamed through a temporary file), the listing that follows videos, the
// removal, and the two look-ups other handlers use.

#include <sys/stat.h>

#include "core/text.hpp"
#include "integration/support/app_fixture.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;
namespace data = fakes::data;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that look like a JPEG to anyone who checks only the signature.
std::string jpeg(std::size_t size, char fill = 'j') {
  // A size under 3 still gives three bytes, because replace stops at the end of the string before
  // it puts the signature in.
  std::string s(size, fill);
  s.replace(0, 3, "\xFF\xD8\xFF");
  return s;
}

std::string sha256(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

// Every test starts fully connected. Apart from the answers, the tests look at three places an
// upload can leave something: the stored list, the media folder and the temporary files.
class MediaLibrary : public AppFixture {
 protected:
  // Zernio hands out only secure upload addresses.
  MediaLibrary() : AppFixture({.https = true}) {}

  void SetUp() override {
    AppFixture::SetUp();
    connectEverything();
  }

  // The kind, type and name travel in the query, and the body is nothing but the bytes of the
  // file.
  Reply upload(const std::string& query, const std::string& bytes) {
    return call("POST", "/api/media/upload?" + query, bytes, "application/octet-stream");
  }

  // An unset list reads as empty here. Where the difference matters, the tests read state.json
  // instead.
  std::vector<Media> media() { return state().Media.value_or(std::vector<Media>{}); }
  void seed(std::vector<Media> items) {
    // Replaces the whole list, so items that should stay have to be passed in again.
    app->change([&](Config&, State& s) { s.Media = std::move(items); });
  }

  // Files the uploads left in the data folder besides the stored ones.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const auto name = e.path().filename().string();
      // Uploads pass through files with this prefix; one that is still there after the answer was
      // not cleaned up.
      if (name.starts_with("upload-")) out.push_back(name);
    }
    return out;
  }
  // Counts whatever is in the folder, which has to exist even when no photo was ever stored: the
  // iterator throws otherwise.
  std::size_t photoFiles() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir / "media"), {}));
  }

  std::string fetch(const std::string& url) {
    // The fake signs with its own authority, so the client has to be given that certificate file.
    // Anything but a 200 comes back as an empty string.
    auto got = net::makeClient({std::chrono::milliseconds(0), fakes.caFile()})
                   ->send(Context::background(), net::ClientRequest{"GET", url, {}, {}, {}});
    return got && got->status == 200 ? got->body : std::string();
  }
};

Media video(std::string id, std::string videoID, std::string account, std::string status = "processing") {
  Media m;
  m.ID = std::move(id);
  m.Kind = "video";
  m.Name = "clip";
  m.VideoID = std::move(videoID);
  // An old thumbnail is set on purpose, so a test can tell whether a status check replaced it.
  m.Thumb = "https://old/thumb.jpg";
  m.Status = std::move(status);
  m.AdAccount = std::move(account);
  m.CreatedAt = now();
  return m;
}

TEST_F(MediaLibrary, APhotoGoesToTheAdAccountAndStaysAsAnOwnerOnlyFile) {
  const std::string bytes = jpeg(300 * 1024 + 1, 'p');
  const auto r =
      upload("kind=image&type=image%2Fpng&name=%20%20Summer%20dress%20", bytes);  // the type is not looked at
  ASSERT_EQ(r.status, 201) << r.body;
  const auto j = r.json()["media"];
  const auto id = j["id"].get<std::string>();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(j["kind"], "image");
  EXPECT_EQ(j["name"], "Summer dress");
  EXPECT_EQ(j["status"], "ready");
  EXPECT_EQ(j["adAccount"], std::string(data::kAdAccountId));
  // A photo is its own thumbnail, so both addresses are the same.
  EXPECT_EQ(j["thumb"], j["url"]);
  EXPECT_FALSE(j["hash"].get<std::string>().empty());
  // Keys that belong only to videos are left out for a photo, not sent empty.
  EXPECT_FALSE(j.contains("videoId"));

  // What the ad account received is the very photo, under the program's name.
  const auto sent = fakes.zernio().requests("POST", "/ads/images");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["filename"], "qalvero-" + id + ".jpg");
  EXPECT_EQ(body["accountId"], std::string(data::kAdsAccountId));
  EXPECT_EQ(body["adAccountId"], std::string(data::kAdAccountId));
  // Downloaded again through the address in the answer, to compare the bytes themselves and not
  // only their number.
  EXPECT_EQ(fetch(j["url"].get<std::string>()), bytes);

  const auto file = dir / "media" / (id + ".jpg");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(media().size(), 1u);
  EXPECT_EQ(media()[0].ID, id);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MediaLibrary, ChecksRunInOrderAndLeaveNothingBehind) {
  struct Case {
    std::string query;
    std::string bytes;
    int status;
    std::string error;
  };
  // Several cases are wrong in two ways, and the expected sentence shows which check comes first:
  // the kind before the emptiness, the video type before the emptiness. The type is compared with
  // its case, so "video/MP4" fails. A photo is judged by its first bytes: a PNG declared as
  // image/jpeg is refused, and so are two bytes of a signature that needs three.
  const Case cases[] = {
      {"kind=audio&type=video/mp4", "", 400, "طلب غير صالح"},
      {"kind=Image", jpeg(10), 400, "طلب غير صالح"},
      {"type=image/jpeg", jpeg(10), 400, "طلب غير صالح"},
      {"kind=video&type=video/webm", "", 400, "الفيديو لازم يكون MP4 أو MOV."},
      {"kind=video&type=video/MP4", "x", 400, "الفيديو لازم يكون MP4 أو MOV."},
      {"kind=image", jpeg(8 * kMiB + 1), 413, "الملف كبير بزاف: الحد 8 ميغا."},
      {"kind=image", "", 400, "الملف فارغ."},
      {"kind=video&type=video/quicktime", "", 400, "الملف فارغ."},
      {"kind=image&type=image/jpeg", "\x89PNG\r\n\x1a\n0000", 400, "الصورة لازم تكون JPEG."},
      {"kind=image", "\xFF\xD8", 400, "الصورة لازم تكون JPEG."},
  };
  for (const auto& c : cases) {
    const auto r = upload(c.query, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
  // A refused upload must stop before the first outside call, and leave no record, no photo and no
  // temporary file.
  EXPECT_TRUE(fakes.zernio().requests("POST", "/ads/images").empty());
  EXPECT_TRUE(fakes.zernio().requests("POST", "/media/presign").empty());
  EXPECT_TRUE(media().empty());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(photoFiles(), 0u);
}

TEST_F(MediaLibrary, APhotoOfExactlyTheLimitIsAccepted) {
  // The limit itself is allowed: 8 x 1,048,576 = 8,388,608 bytes pass, and the case above with one
  // byte more gets 413.
  const std::string bytes = jpeg(8 * kMiB);
  const auto r = upload("kind=image", bytes);
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
  EXPECT_EQ(r.json()["media"]["name"], "image");  // no name given
  EXPECT_EQ(fetch(r.json()["media"]["url"].get<std::string>()), bytes);
}

TEST_F(MediaLibrary, NamesAreTrimmedCutToCharactersOrTheKindWord) {
  std::string arabic;
  for (int i = 0; i < 150; ++i) arabic += "\xD8\xB5";  // ص, two bytes each
  std::string escaped;
  // Escapes each byte and not each letter, giving "%d8%b5" every time. The loop variable is
  // unsigned so that its byte can be viewed as a uint8_t.
  for (unsigned char ch : arabic) escaped += "%" + hexLower(std::span<const std::uint8_t>(&ch, 1));

  auto r = upload("kind=image&name=" + escaped, jpeg(100));
  ASSERT_EQ(r.status, 201) << r.body;
  // The cut counts letters: 150 letters in 300 bytes become 100 letters in 200 bytes. Cutting at
  // 100 bytes would leave only 50.
  EXPECT_EQ(r.json()["media"]["name"], cutCodePoints(arabic, 100));
  EXPECT_EQ(codePoints(r.json()["media"]["name"].get<std::string>()), 100u);

  // A plus sign in a query stands for a blank, so this name is empty after trimming and the kind
  // takes its place.
  r = upload("kind=image&name=+++", jpeg(100));
  EXPECT_EQ(r.json()["media"]["name"], "image");
  // The %09 is a tab, which is trimmed like the blanks.
  r = upload("kind=video&type=video/mp4&name=%20%09", "video bytes");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["media"]["name"], "video");
}

// Follows the three steps of a video: ask for an upload address, send the bytes there, then hand
// the video over to the ad account.
TEST_F(MediaLibrary, AVideoIsPresignedStreamedAndHandedOver) {
  std::string bytes(3 * kMiB + 17, '\0');
  // The pattern repeats every 251 bytes, which does not line up with blocks sized in powers of
  // two, so repeated or swapped blocks would change the hash compared below.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const auto r = upload("kind=video&type=video/quicktime&name=Promo", bytes);
  ASSERT_EQ(r.status, 201) << r.body;
  const auto j = r.json()["media"];
  const auto id = j["id"].get<std::string>();
  EXPECT_EQ(j["status"], "processing");
  EXPECT_EQ(j["name"], "Promo");
  EXPECT_FALSE(j["videoId"].get<std::string>().empty());
  // The app keeps no address for a video, and the key is left out. What it has is the videoId.
  EXPECT_FALSE(j.contains("url"));
  EXPECT_FALSE(j.contains("thumb"));  // the fake gives none while processing

  const auto presign = fakes.zernio().requests("POST", "/media/presign");
  ASSERT_EQ(presign.size(), 1u);
  const auto asked = Json::parse(presign[0].body);
  // The extension follows the declared type: video/quicktime gives ".mov", while video/mp4 gives
  // ".mp4" in the next test.
  EXPECT_EQ(asked["filename"], "qalvero-" + id + ".mov");
  EXPECT_EQ(asked["contentType"], "video/quicktime");
  const auto put = fakes.zernio().lastUpload();
  // Size and hash together show that the streamed body arrived complete and in order.
  EXPECT_EQ(put.size, bytes.size());
  EXPECT_EQ(put.sha256, sha256(bytes));
  EXPECT_EQ(put.contentType, "video/quicktime");
  const auto handed = Json::parse(fakes.zernio().requests("POST", "/ads/videos").at(0).body);
  EXPECT_EQ(handed["name"], "Promo");
  EXPECT_EQ(handed["async"], true);

  EXPECT_EQ(photoFiles(), 0u);  // videos have no local file
  EXPECT_TRUE(leftovers().empty());
  ASSERT_EQ(media().size(), 1u);
}

TEST_F(MediaLibrary, AVideoReportedReadyInCapitalsIsReadyAtOnce) {
  // The status word is read without regard to case, so this video is ready with no later check by
  // the listing.
  fakes.zernio().script("POST", "/ads/videos",
                        jsonAnswer(R"({"video":{"id":"777","status":"READY","thumbnailUrl":"https://cdn/t.jpg"}})"));
  const auto r = upload("kind=video&type=video/mp4", "mp4 bytes");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["media"]["status"], "ready");
  EXPECT_EQ(r.json()["media"]["videoId"], "777");
  EXPECT_EQ(r.json()["media"]["thumb"], "https://cdn/t.jpg");
  EXPECT_EQ(fakes.zernio().lastUpload().path.substr(fakes.zernio().lastUpload().path.size() - 4), ".mp4");
}

TEST_F(MediaLibrary, EachFailingStepHasItsSentenceAndAddsNothing) {
  struct Case {
    const char* method;
    std::string path;
    std::string query;
    std::string error;
  };
  const std::string video = "kind=video&type=video/mp4";
  // Each row breaks another step, and each step has its own sentence in front of the service's
  // words. The second and third rows are two stages of the same video upload.
  const Case cases[] = {
      {"POST", "/ads/images", "kind=image", "ما قدرناش نبعثو الصورة لفيسبوك: images down"},
      {"POST", "/media/presign", video, "ما قدرناش نرفعو الفيديو: images down"},
      {"POST", "/ads/videos", video, "ما قدرناش نبعثو الفيديو لفيسبوك: images down"},
  };
  for (const auto& c : cases) {
    fakes.zernio().script(c.method, c.path, jsonAnswer(R"({"error":"images down"})", 500));
    // The video rows send these JPEG bytes as well: a video is judged by its declared type, not by
    // its content.
    const auto r = upload(c.query, jpeg(1000));
    EXPECT_EQ(r.status, 502) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }

  // The presigned address refusing the bytes.
  fakes.zernio().scriptHandler("POST", "/media/presign", [&](const fakes::RecordedRequest&) {
    // The presign step succeeds here, but its address was never signed by the fake, so it is the
    // sending of the bytes that fails.
    return jsonAnswer(Json{{"uploadUrl", fakes.zernio().origin() + "/uploads/never-signed/x.mp4"},
                           {"publicUrl", "https://public/x.mp4"}}
                          .dump());
  });
  const auto r = upload(video, "bytes");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.error().starts_with("ما قدرناش نرفعو الفيديو: ")) << r.error();
  EXPECT_TRUE(fakes.zernio().requests("POST", "/ads/videos").size() == 1u);  // only the scripted failure above

  // Checked once, after all four failures: whatever step broke, no record, photo or temporary file
  // may stay behind.
  EXPECT_TRUE(media().empty());
  EXPECT_EQ(photoFiles(), 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MediaLibrary, TheListingFollowsProcessingVideosOfTheCurrentAccount) {
  const std::string account(data::kAdAccountId);
  // Four videos still in progress, one per kind of answer, one in another ad account and one
  // already finished. The ids rise with age order, the oldest first.
  seed({video("a00000000000000000000001", "v-published", account),
        video("a00000000000000000000002", "v-failed", account),
        video("a00000000000000000000003", "v-other-word", account),
        video("a00000000000000000000004", "v-broken", account),
        video("a00000000000000000000005", "v-elsewhere", "act_other"),
        video("a00000000000000000000006", "v-done", account, "ready")});
  const auto status = [](const char* word, const char* thumb) {
    return jsonAnswer(Json{{"status", word}, {"thumbnailUrl", thumb}}.dump());
  };
  fakes.zernio().script("GET", "/ads/videos/v-published", status("Published", ""));
  fakes.zernio().script("GET", "/ads/videos/v-failed", jsonAnswer(R"({"video":{"status":"FAILED"}})"));
  fakes.zernio().script("GET", "/ads/videos/v-other-word", status("encoding", "https://cdn/new.jpg"));
  fakes.zernio().script("GET", "/ads/videos/v-broken", jsonAnswer(R"({"error":"x"})", 500));

  // The listing itself brings the statuses up to date: it asks about each unfinished video and
  // only then answers.
  const auto r = get("/api/media");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = r.json()["media"];
  std::vector<std::string> ids, states;
  for (const auto& m : list) {
    ids.push_back(m["id"].get<std::string>());
    states.push_back(m["status"].get<std::string>());
  }
  // Newest first, the other account's item hidden.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"a00000000000000000000006", "a00000000000000000000004", "a00000000000000000000003",
                                     "a00000000000000000000002", "a00000000000000000000001"}));
  // In listing order: v-done was ready already. v-broken could not be asked and v-other-word gave
  // an unknown word, so both stay in progress for a later try. "FAILED" becomes error and
  // "Published" becomes ready, whatever their case.
  EXPECT_EQ(states, (std::vector<std::string>{"ready", "processing", "processing", "error", "ready"}));
  EXPECT_EQ(list[3]["error"], "رفض فيسبوك هذا الفيديو.");
  EXPECT_EQ(list[4]["thumb"], "https://old/thumb.jpg");  // an empty address changes nothing
  // The thumbnail is taken over even though the video is still in progress.
  EXPECT_EQ(list[2]["thumb"], "https://cdn/new.jpg");
  EXPECT_FALSE(list[1].contains("error"));

  // Only processing videos of this account were asked about, and the
  // outcome is on disk.
  EXPECT_TRUE(fakes.zernio().requests("GET", "/ads/videos/v-elsewhere").empty());
  EXPECT_TRUE(fakes.zernio().requests("GET", "/ads/videos/v-done").empty());
  std::ifstream in(dir / "state.json");
  // The file keeps the oldest first, so v-failed is at index 1 here and at index 3 in the listing.
  EXPECT_EQ(Json::parse(in)["media"][1]["status"], "error");
}

TEST_F(MediaLibrary, AVideoTurnsReadyOverSeveralListings) {
  const auto r = upload("kind=video&type=video/mp4", "mp4");
  ASSERT_EQ(r.status, 201);
  std::string state = "processing";
  // Each listing asks once, so the fake's own number of checks bounds the loop; it ends early when
  // the status changes.
  for (int i = 0; i < data::kVideoReadyAfterPolls && state == "processing"; ++i) {
    state = get("/api/media").json()["media"][0]["status"].get<std::string>();
  }
  EXPECT_EQ(state, "ready");
  // The hand-over gave no thumbnail, so this one came with a later status check and was stored.
  EXPECT_TRUE(media()[0].Thumb.ends_with(".jpg"));
}

TEST_F(MediaLibrary, WithoutSetupTheListingShowsTheStoredAccountAndCallsNoOne) {
  seed({video("a00000000000000000000001", "v1", std::string(data::kAdAccountId)),
        video("a00000000000000000000002", "v2", "")});
  // Only the page is missing: the ad account is still stored and decides what is shown, but
  // statuses are no longer asked for.
  app->change([](Config& c, State&) { c.PageID.clear(); });
  const std::size_t before = fakes.zernio().requests().size();
  auto list = get("/api/media").json()["media"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "processing");
  EXPECT_EQ(fakes.zernio().requests().size(), before);

  // Now the account id is empty as well. It is compared like any other value, so v2 with its empty
  // account matches and v1 does not.
  app->change([](Config& c, State&) { c = Config{}; });
  list = get("/api/media").json()["media"];
  ASSERT_EQ(list.size(), 1u);  // no account chosen: only items of no account
  EXPECT_EQ(list[0]["id"], "a00000000000000000000002");
  seed({});
  // An empty library is an empty array in the answer.
  EXPECT_EQ(get("/api/media").json()["media"], Json::array());
}

TEST_F(MediaLibrary, RemovalDropsTheRecordAndOnlyAFileOfAMediaName) {
  const auto r = upload("kind=image", jpeg(64));
  const auto id = r.json()["media"]["id"].get<std::string>();
  ASSERT_EQ(photoFiles(), 1u);
  // The uploaded photo stays in the list beside an item of another account, so one removal has a
  // file to delete and the other has none.
  seed({media()[0], video("a00000000000000000000009", "v9", "act_other")});

  // Removing a photo takes both its record and its file.
  EXPECT_EQ(post("/api/media/delete", Json{{"id", id}}.dump()).json(), Json({{"ok", true}}));
  EXPECT_EQ(photoFiles(), 0u);
  ASSERT_EQ(media().size(), 1u);
  // Whatever the ad account.
  EXPECT_EQ(post("/api/media/delete", R"({"id":"a00000000000000000000009"})").status, 200);
  std::ifstream in(dir / "state.json");
  // After the last removal the file holds an empty list, not null.
  EXPECT_EQ(Json::parse(in)["media"], Json::array());

  // An id of another form never reaches the file system.
  std::ofstream(dir / "keep.jpg") << "x";
  // Joined to the media folder, this id would lead to the keep.jpg just written. It gets the same
  // 200 as an unknown id, but no file is touched.
  EXPECT_EQ(post("/api/media/delete", R"({"id":"../keep"})").status, 200);
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.jpg"));

  EXPECT_EQ(post("/api/media/delete", R"({"id":5})").error(), "طلب غير صالح");
  // An id of 1,100 letters is refused with 400, although the odd but short one above was let
  // through.
  EXPECT_EQ(post("/api/media/delete", R"({"id":")" + std::string(1100, 'a') + "\"}").status, 400);
}

TEST_F(MediaLibrary, RemovingAnUnknownIdStillWritesTheState) {
  // Only the base set-up runs again, without connectEverything, since connecting would already
  // write the state.
  AppFixture::TearDown();  // a fresh folder without any state written
  AppFixture::SetUp();
  ASSERT_FALSE(std::filesystem::exists(dir / "state.json"));
  EXPECT_EQ(post("/api/media/delete", R"({"id":"ffffffffffffffffffffffff"})").json(), Json({{"ok", true}}));
  std::ifstream in(dir / "state.json");
  // The list was never set, so it is written as null and not as the empty array a removed last
  // item leaves.
  EXPECT_TRUE(Json::parse(in)["media"].is_null());
}

TEST_F(MediaLibrary, LookUpsBelongToTheCurrentAdAccount) {
  const auto id = upload("kind=image", jpeg(64)).json()["media"]["id"].get<std::string>();
  seed({media()[0], video("b00000000000000000000001", "v1", "act_other", "ready")});
  // The look-up compares an item's ad account with the one in the settings passed to it, so the
  // stored settings are read once for all the calls.
  const Config c = stored();
  ASSERT_TRUE(app->mediaByID(id, c).has_value());
  EXPECT_EQ(app->mediaByID(id, c)->Kind, "image");
  // The item exists and is ready, but it belongs to another ad account, so the answer is the same
  // as for an unknown id.
  EXPECT_FALSE(app->mediaByID("b00000000000000000000001", c).has_value());
  EXPECT_FALSE(app->mediaByID("nothing", c).has_value());
}

TEST_F(MediaLibrary, PhotoBytesComeFromTheFileElseAnHttpsJpegThumbnail) {
  const std::string bytes = jpeg(2048, 'q');
  const auto id = upload("kind=image", bytes).json()["media"]["id"].get<std::string>();
  const Media m = media().at(0);
  const Context ctx = Context::background();
  // The local file comes first, and its bytes are returned unchanged.
  EXPECT_EQ(app->photoFor(ctx, m), bytes);

  auto& secure = fakes.zernio();
  const std::string origin = secure.origin();
  ASSERT_TRUE(origin.starts_with("https://"));
  const std::string thumbJPEG = jpeg(4000, 't');
  // These answers stand for the whole test, since the first one is asked for twice.
  secure.script("GET", "/files/t.jpg", fakes::Answer{200, {{"Content-Type", "image/jpeg"}}, thumbJPEG}, -1);
  secure.script("GET", "/files/png.jpg", fakes::Answer{200, {}, "\x89PNG\r\n\x1a\n"}, -1);
  // The body is a good JPEG, so only the status 404 can be the reason for refusing it.
  secure.script("GET", "/files/gone.jpg", fakes::Answer{404, {}, thumbJPEG}, -1);
  // One byte over the limit of 5 MiB, with a valid signature: checking only the first bytes would
  // accept it.
  secure.script("GET", "/files/big.jpg", fakes::Answer{200, {}, jpeg(5 * kMiB + 1)}, -1);
  secure.script("GET", "/files/limit.jpg", fakes::Answer{200, {}, jpeg(5 * kMiB)}, -1);

  // Without its file the same photo has to come from its thumbnail address. The two pictures
  // differ in size and content, so they cannot be mistaken for each other.
  std::filesystem::remove(dir / "media" / (id + ".jpg"));
  Media photo = m;
  photo.Thumb = origin + "/files/t.jpg";
  EXPECT_EQ(app->photoFor(ctx, photo), thumbJPEG);

  // A video never has a local file, so each case below depends on the thumbnail alone.
  Media clip = video("c00000000000000000000001", "v1", m.AdAccount, "ready");
  struct Case {
    std::string thumb;
    bool found;
  };
  const Case cases[] = {
      {origin + "/files/t.jpg", true},      // a video's JPEG thumbnail
      {origin + "/files/limit.jpg", true},  // exactly 5 MiB
      {origin + "/files/big.jpg", false},   // a picture cut short is no picture
      {origin + "/files/png.jpg", false},
      {origin + "/files/gone.jpg", false},
      {"http://" + origin.substr(8) + "/files/t.jpg", false},  // not https
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    clip.Thumb = c.thumb;
    // Each failure gives an empty result and no error, so a caller has to be ready to go on
    // without a picture.
    EXPECT_EQ(app->photoFor(ctx, clip).has_value(), c.found) << c.thumb;
  }
}

}  // namespace
}  // namespace qa::testing
