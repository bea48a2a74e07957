// /outputs/ from a local copy: made in the background once a result is
// stored, served with ComfyUI's headers and ranges while ComfyUI is
// stopped, relayed as before when there is none.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "comfy/output_copier.h"
#include "http/transport_error.h"
#include "support/serve_after_bind.h"
#include "output_server_fixture.h"

namespace vantrel::testing {
namespace {

using fakes::Reply;

// Saving a succeeded result makes the store hand its outputs to the copier, which fetches them
// from ComfyUI's /view and reports each outcome to a callback. The callback queues it in outcomes_
// under mu_, and the tests wait on cv_ for it before they look at the store's copies or read
// /outputs/. The store and the copier need each other, so makeCopier connects them in a fixed
// order, and the copier has to go before the objects it was given.
constexpr std::size_t kSize = 300000;

// These are the headers that a copy has to repeat when it answers in ComfyUI's place. A test
// passes another etag to make the file look changed.
Reply viewOf(std::string body, const std::string& etag = "\"v1\"") {
  Reply r;
  r.body = std::move(body);
  r.contentType = "image/png";
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Content-Disposition", "filename=\"a.png\""},
               {"ETag", etag},
               {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  return r;
}

class CopyTest : public OutputServerTest {
 protected:
  void SetUp() override {
    OutputServerTest::SetUp();
    makeCopier();
  }

  void makeCopier() {
    // enableCopies comes first because the copier's constructor is given *store_->copies(). The
    // callback looks up copier_ only when it is called, so it may be registered before the copier
    // exists, but no result may be saved until the copier is there.
    store_->enableCopies(CopyLimits{1 << 30, 1 << 30},
                         [this](std::vector<LocalOutput> outputs) { copier_->enqueue(std::move(outputs)); });
    copier_ = std::make_unique<OutputCopier>(*endpoint_, *store_->copies(),
                                             [this](const std::string& id, const Status& outcome) {
                                               std::lock_guard lock(mu_);
                                               outcomes_.emplace_back(id, outcome);
                                               cv_.notify_all();
                                             });
  }

  // The id and outcome of the copier's next output.
  std::pair<std::string, Status> nextOutcome() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !outcomes_.empty(); }));
    // Taking the front of an empty vector is undefined, so a timeout yields a failed status that
    // the caller can check.
    if (outcomes_.empty()) return {"", fail("no outcome")};
    auto next = std::move(outcomes_.front());
    outcomes_.erase(outcomes_.begin());
    return next;
  }
  void TearDown() override {
    // The copier was given the endpoint and the store's copies and reports into this fixture, so
    // it ends before the base class takes its own parts down.
    copier_.reset();
    OutputServerTest::TearDown();
  }

  // Stores a result with these outputs and waits until the copier is done
  // with each.
  std::vector<Status> storeResult(const std::vector<std::string>& ids, const std::string& status = "succeeded") {
    EXPECT_TRUE(store_->saveOutbox(OutboxItem{"req-" + ids.front(), {{"status", status}, {"leaseToken", "t"}}}));
    std::unique_lock lock(mu_);
    // Only a succeeded result is waited for; with another status no outcome is expected, and the
    // wait would run its full 20 seconds.
    if (status != "succeeded") return {};
    // Counts outcomes without looking at ids, which works because the list is emptied at the end
    // of each call. After a timeout the returned list is shorter than ids, and the callers' size
    // check shows it.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes_.size() >= ids.size(); }));
    std::vector<Status> out;
    for (auto& [id, st] : outcomes_) out.push_back(st);
    outcomes_.clear();
    return out;
  }

  std::unique_ptr<OutputCopier> copier_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Status>> outcomes_;
};

TEST_F(CopyTest, CopyAnswersLikeComfyWhileComfyIsStopped) {
  comfy_->reply("GET", "/view", viewOf(patternBytes(0, kSize)));
  std::string id = saveOutput("a.png");
  auto outcomes = storeResult({id});
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error().message();
  auto relayed = client().Get("/outputs/" + id);  // (answered from the copy already)
  ASSERT_TRUE(relayed);
  // From here on an answer can only come from the copy.
  comfy_.reset();  // ComfyUI is stopped

  struct Case {
    const char* name;
    httplib::Headers asked;
    int status;
    std::size_t first, count;
    std::string contentRange;
  };
  const std::string total = "/" + std::to_string(kSize);
  // The last byte of 300000 is number 299999: "299990-" therefore gives 10 bytes, "-5" starts at
  // 299995, and 300000 is the first start that gets 416. An If-Range that does not match makes the
  // server ignore the range and send the whole file with 200.
  const Case cases[] = {
      {"whole", {}, 200, 0, kSize, ""},
      {"range", {{"Range", "bytes=100-199"}}, 206, 100, 100, "bytes 100-199" + total},
      {"open range", {{"Range", "bytes=299990-"}}, 206, 299990, 10, "bytes 299990-299999" + total},
      {"suffix", {{"Range", "bytes=-5"}}, 206, kSize - 5, 5, "bytes 299995-299999" + total},
      {"if-range same etag", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 206, 0, 10, "bytes 0-9" + total},
      {"if-range other etag", {{"Range", "bytes=0-9"}, {"If-Range", "\"v0\""}}, 200, 0, kSize, ""},
      {"if-range same date",
       {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 206, 0, 10, "bytes 0-9" + total},
      {"beyond the end", {{"Range", "bytes=300000-"}}, 416, 0, 0, "bytes */" + std::to_string(kSize)},
      // As the relay does: a list is no browser's, the whole file comes once.
      {"a list of ranges", {{"Range", "bytes=0-9,20-29,40-49"}}, 200, 0, kSize, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client().Get("/outputs/" + id, c.asked);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
    // A 416 carries none of the file, so the checks of body and file headers do not apply.
    if (c.status == 416) continue;
    EXPECT_EQ(res->body, patternBytes(c.first, c.count));
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.count));
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("ETag"), "\"v1\"");
    EXPECT_EQ(res->get_header_value("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "filename=\"a.png\"");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  }
  auto head = client().Head("/outputs/" + id);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(kSize));
  // The usage is exactly one copy's bytes; the reads above added nothing.
  EXPECT_EQ(store_->copies()->usage().usedBytes, kSize);
}

TEST_F(CopyTest, NoCopyOfAFileThatChangedOrOfAFailedResultAndTheRelayAnswers) {
  // The second look at the file shows another ETag: it changed meanwhile.
  comfy_->queue("GET", "/view", viewOf(patternBytes(0, 1000)));
  // The queued answer is used once and this one from then on, so the first request sees "v1" and
  // later ones "v2".
  comfy_->reply("GET", "/view", viewOf(patternBytes(0, 1000), "\"v2\""));
  std::string changed = saveOutput("a.png");
  auto outcomes = storeResult({changed});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_FALSE(store_->copies()->has(changed));

  std::string failed = saveOutput("b.png");
  storeResult({failed}, "failed");
  EXPECT_FALSE(store_->copies()->has(failed));

  // Forgets the copier's own requests, so the count of 1 below is the relay's alone.
  comfy_->clearRequests();
  auto res = client().Get("/outputs/" + changed);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("ETag"), "\"v2\"");
  EXPECT_EQ(comfy_->count("/view"), 1u);
}

// A copy that found nobody at ComfyUI's address waits; the probe that finds
// ComfyUI back makes it. A copy that ComfyUI answered with an error is not
// tried again.
TEST_F(CopyTest, ACopyThatFoundComfyUIGoneIsMadeOnceItIsBack) {
  int port = 0;
  {
    fakes::FakeServer gone;  // its port, with nothing listening there once it ends
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  // The copier was given the old endpoint, so it is dropped before start gets another ComfyUI
  // address and made anew afterwards.
  copier_.reset();
  start("http://127.0.0.1:" + std::to_string(port));
  makeCopier();
  // A successful outcome means ComfyUI answers again, and comfyBack then retries the copies that
  // wait.
  endpoint_->availability().setChangeObserver([this](const Status& outcome) {
    if (outcome) copier_->comfyBack();
  });

  const std::string early = saveOutput("a.png");
  // Saved directly and not through storeResult, as this test needs the id of each outcome and
  // their order.
  ASSERT_TRUE(store_->saveOutbox(OutboxItem{"req-early", {{"status", "succeeded"}, {"leaseToken", "t"}}}));
  auto [first, refused] = nextOutcome();
  EXPECT_EQ(first, early);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(http::peerUnreachable(refused.error())) << refused.error().message();
  EXPECT_TRUE(endpoint_->availability().down());

  httplib::Server comfy;
  comfy.Get("/system_stats", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  comfy.Get("/view", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("filename") == "missing.png") {
      res.status = 404;
      return;
    }
    res.set_header("ETag", "\"v1\"");
    res.set_content(patternBytes(0, 1000), "image/png");
  });
  comfy.set_keep_alive_max_count(1);  // no kept connection for stop() to wait out
  // It has to be the very port that was freed above, since the endpoint's address is already set.
  ASSERT_TRUE(comfy.bind_to_port("127.0.0.1", port));
  std::thread serving = serveAfterBind(comfy);

  // This copy runs while ComfyUI is up but before the probe, so it gets a 404 as its answer and
  // not a refused connection. That makes it a final failure, unlike the one of early.
  const std::string missing = saveOutput("missing.png");
  ASSERT_TRUE(store_->saveOutbox(OutboxItem{"req-missing", {{"status", "succeeded"}, {"leaseToken", "t"}}}));
  EXPECT_EQ(nextOutcome().first, missing);

  ASSERT_TRUE(endpoint_->availability().probe());
  // The probe sets off the retry through the observer, so the next outcome has to be early's, this
  // time a success.
  auto [retried, made] = nextOutcome();
  EXPECT_EQ(retried, early);
  EXPECT_TRUE(made) << made.error().message();
  EXPECT_TRUE(store_->copies()->has(early));

  // Had the answered one waited too, it would come next.
  const std::string later = saveOutput("b.png");
  ASSERT_TRUE(store_->saveOutbox(OutboxItem{"req-later", {{"status", "succeeded"}, {"leaseToken", "t"}}}));
  EXPECT_EQ(nextOutcome().first, later);
  EXPECT_FALSE(store_->copies()->has(missing));

  // The copier ends first so that it sends nothing more to the server being stopped; join()
  // returns only after stop().
  copier_.reset();
  comfy.stop();
  serving.join();
}

}  // namespace
}  // namespace vantrel::testing
