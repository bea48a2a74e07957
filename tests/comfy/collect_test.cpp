/*
 * Checks how a ComfyUI history entry becomes a result: which files are picked out of its JSON,
 * what kind each gets, and which kind answers a given mode. The first test calls
 * collectOutputItems on bare JSON. The rest call collectResult against a RecoveryStore opened in a
 * temporary directory, then compare the returned JSON with the index files in outputsDir and the
 * records loaded back by resultId.
 */
#include "comfy/collect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/format.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Flattens the items to one string in their given order, so a single comparison covers count,
// order and all four fields. An empty subfolder leaves two colons side by side, and an empty list
// gives an empty string.
std::string describe(const std::vector<OutputItem>& items) {
  std::string out;
  for (const OutputItem& item : items) {
    out += vantrel::format("{}:{}:{}:{};", item.Kind, item.Filename, item.Subfolder, item.Type);
  }
  return out;
}

TEST(CollectOutputItems, KindsComeFromKeysAndExtensions) {
  struct Case {
    const char* json;
    const char* items;
  };
  const Case cases[] = {
      // Under images, gifs and files the extension decides; unknown ones drop.
      {R"({"images":[{"filename":"a.png","subfolder":"s","type":"temp"},{"filename":"noext"},{"filename":"b.txt"}]})",
       "image:a.png:s:temp;"},
      {R"({"gifs":[{"filename":"anim.MP4"}]})", "video:anim.MP4::output;"},
      {R"({"files":[{"filename":"x.Flac","type":""}]})", "audio:x.Flac::output;"},
      // videos, audio and audios impose their kind whatever the extension.
      {R"({"videos":[{"filename":"frame.png"}]})", "video:frame.png::output;"},
      {R"({"audio":[{"filename":"noext"}]})", "audio:noext::output;"},
      {R"({"audios":[{"filename":"a.png"}]})", "audio:a.png::output;"},
      // A hint passes through images/gifs/files below it, not through other keys.
      {R"({"audio":{"images":[{"filename":"noext"}]}})", "audio:noext::output;"},
      {R"({"audio":{"other":[{"filename":"noext"},{"filename":"x.webm"}]}})", "video:x.webm::output;"},
      // Deeper nesting under unnamed keys and lists of lists is still found.
      {R"({"custom":{"deeper":[[{"filename":"deep.wav"}]]}})", "audio:deep.wav::output;"},
      {R"([{"filename":"one.jpg"},[{"filename":"two.gif"}]])", "image:one.jpg::output;image:two.gif::output;"},
      // A file record's other members are not walked.
      {R"({"filename":"a.png","images":[{"filename":"b.png"}]})", "image:a.png::output;"},
      // Nothing in texts, numbers, booleans, nulls, empty lists, blank names.
      {R"({"text":["hello",3,true,null,[]],"images":[{"filename":"  "}],"n":{"filename":5}})", ""},
      {R"("a.png")", ""},
  };
  for (const Case& c : cases) {
    std::vector<OutputItem> items;
    collectOutputItems(Json::parse(c.json), std::nullopt, items);
    EXPECT_EQ(describe(items), c.items) << c.json;
  }
}

class CollectResult : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = temp_.path();
    auto opened = RecoveryStore::openAt(base_, StoreKey{"http://bridge.test", "token", "http://comfy.test"});
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // store_ without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override { store_.reset(); }

  std::size_t indexedCount() const {
    std::size_t n = 0;
    // is_regular_file adds 0 or 1, so subdirectories do not count. The tests rely on one file per
    // indexed output.
    for (const auto& entry : fs::directory_iterator(store_->outputsDir())) n += entry.is_regular_file();
    return n;
  }

  // Checks that an entry points at an index record of `filename`.
  void expectIndexed(const Json& entry, const std::string& filename, const std::string& subfolder = "",
                     const std::string& type = "output") {
    // The default turns a missing resultId into an empty string, which then fails the length check
    // with the entry printed. A failed ASSERT leaves only this helper; the calling test goes on.
    std::string id = entry.value("resultId", "");
    ASSERT_EQ(id.size(), 32u) << entry.dump();
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(entry.value("url", ""), OutputServerAddress{}.outputURL(id));
    EXPECT_EQ(entry.value("name", ""), filename);
    EXPECT_EQ(entry["local"], Json(true));
    auto record = store_->loadLocalOutput(id);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->resultId, id);
    EXPECT_EQ(record->filename, filename);
    EXPECT_EQ(record->subfolder, subfolder);
    EXPECT_EQ(record->type, type);
  }

  testing::TempDir temp_{"collect"};
  fs::path base_;
  std::unique_ptr<RecoveryStore> store_;
};

// Images in node 2, videos in nodes 9 and 10 (numeric order puts 10 last),
// no audio.
const char* kImagesAndTwoVideos = R"({"outputs":{
  "10":{"gifs":[{"filename":"late.mp4","subfolder":"v","type":"output"}]},
  "9":{"videos":[{"filename":"early.webm","type":"temp"}]},
  "2":{"images":[{"filename":"p1.png","subfolder":"img"},{"filename":"p2.JPEG"}]}
}})";

// A mode whose kind was collected gets that kind; otherwise images come first, then video, then
// audio. Images are returned as a whole list, while video and audio give just the last one:
// early.webm in node 9 loses to late.mp4 in node 10, and a1.mp3 to a2.wav within one node. "Video"
// with a capital does not match the video mode and falls back to images.
TEST_F(CollectResult, ModeChoosesAmongCollectedKinds) {
  struct Case {
    const char* mode;
    const char* outputs;
    const char* key;
    std::vector<std::string> names;
  };
  const char* videoAndAudio = R"({"outputs":{"1":{"videos":[{"filename":"v.mp4"}]},"2":{"audio":[{"filename":"s.mp3"}]}}})";
  const char* imagesAndAudio = R"({"outputs":{"1":{"audio":[{"filename":"a1.mp3"},{"filename":"a2.wav"}]},
                                   "3":{"images":[{"filename":"i.png"}]}}})";
  const Case cases[] = {
      {"video", kImagesAndTwoVideos, "video", {"late.mp4"}},
      {"image", kImagesAndTwoVideos, "images", {"p1.png", "p2.JPEG"}},
      {"Video", kImagesAndTwoVideos, "images", {"p1.png", "p2.JPEG"}},
      {"audio", kImagesAndTwoVideos, "images", {"p1.png", "p2.JPEG"}},
      {"image", videoAndAudio, "video", {"v.mp4"}},
      {"audio", videoAndAudio, "audio", {"s.mp3"}},
      {"audio", imagesAndAudio, "audio", {"a2.wav"}},
      {"video", imagesAndAudio, "images", {"i.png"}},
      {"video", R"({"outputs":{"1":{"audio":[{"filename":"only.ogg"}]}}})", "audio", {"only.ogg"}},
  };
  for (const Case& c : cases) {
    auto result = collectResult(*store_, c.mode, Json::parse(c.outputs));
    ASSERT_TRUE(result.has_value()) << c.mode << " " << c.outputs << ": " << result.error().message();
    // Two members, the mode and the chosen kind: kinds that were collected but not chosen must
    // stay out of the result.
    EXPECT_EQ(result->size(), 2u) << result->dump();
    EXPECT_EQ((*result)["mode"], Json(c.mode));
    ASSERT_TRUE(result->contains(c.key)) << c.mode << " " << result->dump();
    const Json& chosen = (*result)[c.key];
    std::vector<std::string> names;
    if (chosen.is_array()) {
      for (const Json& entry : chosen) names.push_back(entry.value("name", ""));
    } else {
      names.push_back(chosen.value("name", ""));
    }
    EXPECT_EQ(names, c.names) << c.mode << " " << c.outputs;
  }
}

TEST_F(CollectResult, EveryOutputIsIndexedEvenWhenNotChosen) {
  auto result = collectResult(*store_, "video", Json::parse(kImagesAndTwoVideos));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Two images and two videos give four index files, although the result names only late.mp4.
  EXPECT_EQ(indexedCount(), 4u);
  const Json& video = (*result)["video"];
  EXPECT_EQ(video.value("mimeType", ""), "video/mp4");
  expectIndexed(video, "late.mp4", "v", "output");

  auto images = collectResult(*store_, "image", Json::parse(kImagesAndTwoVideos));
  ASSERT_TRUE(images.has_value());
  EXPECT_EQ(indexedCount(), 8u);  // a second collection makes new ids
  const Json& list = (*images)["images"];
  ASSERT_EQ(list.size(), 2u);
  expectIndexed(list[0], "p1.png", "img", "output");  // no type given
  expectIndexed(list[1], "p2.JPEG");
  EXPECT_EQ(list[1].value("mimeType", ""), "image/jpeg");
  EXPECT_NE(list[0]["resultId"], (*result)["video"]["resultId"]);
}

// The audio key settles the kind but not the MIME type: track has no extension to derive one from,
// so the generic type is expected.
TEST_F(CollectResult, AudioWithoutExtensionIsOctetStream) {
  auto result = collectResult(*store_, "audio", Json::parse(R"({"outputs":{"5":{"audio":[{"filename":"track"}]}}})"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["audio"].value("mimeType", ""), "application/octet-stream");
}

// The entries fail in different ways: no outputs, outputs as a list instead of an object keyed by
// node, or nodes with nothing usable. In dir.png/x the dot belongs to the folder, so the file
// itself has no extension.
TEST_F(CollectResult, NothingDownloadableFails) {
  const char* entries[] = {
      R"({})",
      R"({"outputs":[{"filename":"a.png"}]})",
      R"({"outputs":{}})",
      R"({"outputs":{"1":{"text":["done"]},"2":{"images":[{"filename":"x.txt"},{"filename":"dir.png/x"}]},"3":7}})",
      R"("not an object")",
  };
  for (const char* entry : entries) {
    auto result = collectResult(*store_, "image", Json::parse(entry));
    ASSERT_FALSE(result.has_value()) << entry;
    EXPECT_EQ(result.error().message(), "ComfyUI 没有返回可下载产物") << entry;
  }
  EXPECT_EQ(indexedCount(), 0u);
}

TEST_F(CollectResult, IndexWriteFailureIsWrapped) {
  // With the folder gone the index cannot be written. The error must add its own prefix and keep
  // the underlying failure as its cause.
  fs::remove_all(store_->outputsDir());
  auto result = collectResult(*store_, "image", Json::parse(kImagesAndTwoVideos));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("保存 ComfyUI 本地结果索引失败：")) << result.error().message();
  ASSERT_NE(result.error().cause(), nullptr);
}

}  // namespace
}  // namespace vantrel
