// The status page in a real browser: headless Chromium opens it from the
// output server and the test changes the state under it, watching the page
// follow (bridge service, ComfyUI, the job's stages, the finished jobs with
// a thumbnail), with no error logged and nothing blocked by the page's own
// Content-Security-Policy. A screenshot goes to test-artefacts/ in the
// build directory.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bridge/envelope.h"
#include "comfy/collect.h"
#include "core/log.h"
#include "http/transport_error.h"
#include "platform/clock.h"
#include "output_server_fixture.h"
#include "status/console_status.h"
#include "support/headless_chromium.h"
#include "vantrel-simcomfy/png.h"

namespace vantrel::testing {
namespace {

// Opens the status page in Chromium against a live output server and a fake ComfyUI, and checks
// what a reader of the page would see. A test changes the ConsoleStatus the server was started
// with, through its outcome calls, its JobBoard or its cancel entries, then waits on a JavaScript
// expression until the open page has followed without a reload. The fake ComfyUI's answers and the
// status must be set up before the server starts and the browser opens. The browser's collected
// problems are read late in a test, so that they cover the steps before.
constexpr const char* kWorkflow = "txt2img-basic";

// Passed to bridgeOutcome as the callback that turns an Error into a console line; the newline is
// part of the line it returns.
std::string own(const Error& err) { return "Vantrel: " + err.message() + "\n"; }

// The text of one section of the page, for expectations.
std::string sectionHas(const std::string& id, const std::string& attribute, const std::string& value,
                       const std::string& text) {
  // Builds a JavaScript expression that is true when the section's data attribute and its rendered
  // text both match: ("job", "stage", "none", "x") asks for dataset.stage === 'none' and an
  // innerText containing x. A missing element gives false instead of an exception, so waitUntil
  // can go on asking. The arguments go unescaped into single-quoted strings, so they must hold no
  // quote, backslash or line break.
  return "(() => { const s = document.getElementById('" + id + "'); return !!s && s.dataset." + attribute + " === '" +
         value + "' && s.innerText.includes('" + text + "'); })()";
}

// Fixture that puts a ConsoleStatus and canned ComfyUI answers behind the output server. The
// numbers in those answers come back in the tests' expectations, so a change here has to be
// carried over there.
class StatusPageBrowserTest : public OutputServerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but gtest still calls TearDown.
    // Whatever TearDown does must therefore cope with a server that was never started.
    if (!std::filesystem::exists(HeadlessChromium::kProgram)) {
      GTEST_SKIP() << HeadlessChromium::kProgram << " is not installed (Debian package chromium)";
    }
    OutputServerTest::SetUp();
    setLogSink([](std::string_view) {});  // the state changes below print their console lines
    // The picture is 256 pixels wide, the width the finished job's thumbnail must report in the
    // browser. The route's lambda holds a copy, because it is called long after this local is
    // gone.
    const std::string png = simcomfy::encodePNG(256, 256, simcomfy::renderPicture("a lighthouse at dusk", 0, 256, 256));
    comfy_->route("GET", "/view", [png](const RecordedRequest&) {
      Reply reply;
      reply.body = png;
      reply.headers.push_back({"Content-Type", "image/png"});
      return reply;
    });
    // The page is expected to show the device's name once ComfyUI counts as reachable; the test
    // looks for the part after "cuda:0".
    comfy_->route("GET", "/system_stats", [](const RecordedRequest&) {
      return Reply::json(R"({"system":{"comfyui_version":"0.3.40"},"devices":[{"name":"cuda:0 NVIDIA GeForce RTX 4070"}]})");
    });
    // One entry in each list, which the page has to report as one running and one waiting.
    comfy_->route("GET", "/queue", [](const RecordedRequest&) {
      return Reply::json(R"({"queue_running":[[1,"x",{},{},[]]],"queue_pending":[[2,"y",{},{},[]]]})");
    });
    // The status is filled in before start() hands it to the server, so the first page served
    // already has its addresses and version.
    status_.configure({.server = "https://bridge.example", .comfy = comfy_->url(), .version = "0.1.0+test",
                       .dataFolder = "/home/user/.local/share/Quillmere"});
    start(comfy_->url(), kBridge, {}, &status_);
  }

  // Outcome of a job that made one image. The localId must be an id from saveOutput, since the
  // page builds the picture's address /outputs/<id> from it.
  JobOutcome succeeded(const std::string& outputId) {
    return {.succeeded = true,
            .error = {},
            .outputs = {{.kind = "image", .localId = outputId, .name = "lighthouse.png", .mimeType = "image/png"}}};
  }

  // The base class goes down first, while the silent sink is still in place, so lines logged
  // during the shutdown stay out of the test's output. The empty sink then ends the redirection
  // for the tests that follow.
  void TearDown() override {
    OutputServerTest::TearDown();
    setLogSink({});
  }

  // The server works on this object through a pointer, which is why a change made in a test
  // reaches the open page. As a member of the derived class it is destroyed before the base's
  // members, so the server has to be finished with it by the end of TearDown.
  ConsoleStatus status_;
};

// Walks one page through the states in order: nothing known yet, the bridge refused and then
// connected, ComfyUI away and then back, a failed job, and a job from queue to picture. Each
// change is waited for before the next, because the page could otherwise skip a state that lasted
// too short a time.
TEST_F(StatusPageBrowserTest, FollowsTheStatesAndShowsAFinishedJobsPicture) {
  HeadlessChromium browser(base_ / "chromium");
  const std::string page = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  ASSERT_TRUE(browser.open(page)) << browser.log();
  // The page's script sets this mark itself, so waiting for it shows that the script was allowed
  // to run, not merely that the HTML arrived.
  ASSERT_TRUE(browser.waitUntil("document.body.dataset.ready === 'true'")) << browser.log();
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "unknown", "尚未连接")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "none", "没有正在进行的任务")));

  // A 401 from the bridge must come out as a state of its own, tokenRefused, with the advice to
  // copy the start command again, rather than as a general failure.
  status_.bridgeOutcome("execute", "https://bridge.example",
                        std::unexpected(Error::withDetail(BridgeResponseError{401, "unauthorized", 401}, "unauthorized")),
                        own);
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "tokenRefused", "请在网页上重新复制启动命令")));
  status_.bridgeOutcome("execute", "https://bridge.example", {}, own);
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "connected", "已连接")));
  // Only the status is told of a refused connection; the fake ComfyUI keeps running. That is why
  // the success reported next is enough to bring back the device name and the queue counts, with
  // no restart.
  status_.comfyOutcome(comfy_->url(), std::unexpected(http::transportFailure(7, ECONNREFUSED, "")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("comfy", "state", "unreachable", "请确认 ComfyUI 已经启动")));
  status_.comfyOutcome(comfy_->url(), {});
  EXPECT_TRUE(browser.waitUntil(sectionHas("comfy", "state", "reachable", "NVIDIA GeForce RTX 4070")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("comfy", "state", "reachable", "运行中 1 个，等待 1 个")));

  // A failed job first, then one that succeeds with a picture.
  JobBoard& jobs = status_.jobs();
  // Both jobs end up in the recent list, one failed and one succeeded. The checks below pick them
  // by data-status, so they do not depend on the list's order.
  jobs.jobStarted("req-failed", kWorkflow, false);
  const JobOutcome failed{
      .succeeded = false, .error = "ComfyUI 工作流执行失败：节点 KSampler（#3）：显存不足", .outputs = {}};
  jobs.jobEnded("req-failed", &failed);

  jobs.jobStarted("req-1", kWorkflow, false);
  // The 2 is the number of jobs ahead in the queue, and it has to appear in the section's text.
  jobs.jobStage("req-1", JobStage::queued, 2);
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "queued", "前面还有 2 个任务")));
  jobs.jobStage("req-1", JobStage::running);
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "ComfyUI 正在生成")));
  // The output is saved before jobEnded names it, because the page asks for /outputs/<id> as soon
  // as it lists the job.
  const std::string id = saveOutput("lighthouse.png");
  const JobOutcome body = succeeded(id);
  jobs.jobEnded("req-1", &body);

  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "none", "没有正在进行的任务")));
  // In a browser, complete is also true for an image that failed to load. The natural width of 256
  // is what proves that the picture from /view came through the server and was decoded.
  EXPECT_TRUE(browser.waitUntil(
      "(() => { const i = document.querySelector('#recent li[data-status=\"succeeded\"] img');"
      " return !!i && i.complete && i.naturalWidth === 256 && i.getAttribute('src') === '/outputs/" + id + "'; })()"))
      << browser.log();
  EXPECT_TRUE(browser.waitUntil("document.querySelector('#recent li[data-status=\"failed\"]').innerText"
                                ".includes('显存不足')"));
  // Takes the whole visible text once the jobs are on the page, to show that the server's token is
  // not in it. The type is asserted first, since get<std::string>() throws on a JSON value that is
  // not a string.
  auto text = browser.evaluate("document.body.innerText");
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(text->get<std::string>().find("never-shown"), std::string::npos);
  EXPECT_EQ(text->get<std::string>().find(options_.token), std::string::npos);

  const auto shot = std::filesystem::path(VANTREL_BINARY_DIR) / "test-artefacts" / "status-page.png";
  EXPECT_TRUE(browser.screenshot(shot));
  // Read at the end so that the page load, the state changes and the picture are covered. The list
  // itself is printed on failure, which gives the reason without another run.
  EXPECT_TRUE(browser.problems().empty()) << ::testing::PrintToString(browser.problems());
}

// States true at a glance: a service that takes an exchange and answers
// nothing for over 10 s is "无响应", a job whose ComfyUI went away says it
// waits for ComfyUI instead of a stage that cannot move, and an error of
// several lines shows as lines.
TEST_F(StatusPageBrowserTest, TellsWhatTheJobWaitsForAndErrorsAsLines) {
  // Atomic because the test thread writes it while the server may call the watch callback from a
  // thread of its own.
  std::atomic<int> waitedSeconds = 0;
  status_.watchBridge([&] { return Duration(std::chrono::seconds(waitedSeconds.load())); });
  HeadlessChromium browser(base_ / "chromium");
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(server_->port()) + "/")) << browser.log();
  status_.bridgeOutcome("execute", "https://bridge.example", {}, own);
  status_.comfyOutcome(comfy_->url(), {});
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "connected", "已连接")));
  // No new outcome is reported here, only the callback's answer changes. The 12 seconds are past
  // the limit of 10, so the page must turn to unresponsive and name the 12; back at 0 it must
  // return to connected without another exchange.
  waitedSeconds = 12;
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "unresponsive", "无响应")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "unresponsive", "已经 12 秒没有回应")));
  waitedSeconds = 0;
  EXPECT_TRUE(browser.waitUntil(sectionHas("bridge", "state", "connected", "已连接")));

  // A 2 × 2 picture as ComfyUI's input folder gives the reference images.
  static constexpr char kPng[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x60\xf2\x3f\x00\x1b\xf2\x03\xfd\xf3\xe7\x4b\xb1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  comfy_->route("GET", "/view", [](const RecordedRequest&) {
    Reply reply;
    // The length is given because the picture contains zero bytes, at which a plain C string would
    // end; the minus one drops the literal's own terminator. This route answers in place of
    // SetUp's picture, hence the natural width of 2 checked below.
    reply.body = std::string(kPng, sizeof kPng - 1);
    reply.contentType = "image/png";
    return reply;
  });
  JobBoard& jobs = status_.jobs();
  // Adjacent literals are joined by the compiler, so only the two \n break the text. That makes
  // three lines, the last one starting with 建议, which the check further down relies on.
  const JobOutcome failed{.succeeded = false,
                          .error = "ComfyUI 提交工作流失败：节点 4（CheckpointLoaderSimple）的输入 ckpt_name：模型文件 "
                              "v1-5-pruned-emaonly.safetensors 不在 ComfyUI 的 models/checkpoints 文件夹里\n"
                              "ComfyUI 的 models/checkpoints 文件夹里现在没有任何文件\n"
                              "建议：把 v1-5-pruned-emaonly.safetensors 放进 ComfyUI 的 models/checkpoints 文件夹后重启 "
                              "ComfyUI，或在工作流里改选已有的文件",
                          .outputs = {}};
  // Started with an empty workflow name; the name the page has to show for this job comes from
  // jobIdentified. It ends before req-2 starts, so it is in the recent list while req-2 fills the
  // job section.
  jobs.jobStarted("req-failed", "", true);
  jobs.jobIdentified("req-failed", {.prompt = "一只在雪地里奔跑的狐狸", .workflow = "雪景海报", .width = 1024,
                                    .height = 1024, .mode = "image", .references = {"fox.png"}});
  jobs.jobEnded("req-failed", &failed);
  jobs.jobStarted("req-2", kWorkflow, false);
  // Two references here and one for the failed job make three pictures on the page.
  jobs.jobIdentified("req-2", {.prompt = "a lighthouse at dusk, oil painting", .workflow = "", .width = 768,
                               .height = 512, .mode = "image", .references = {"a.png", "b.png"}});
  jobs.jobStage("req-2", JobStage::submitting);
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "submitting", "a lighthouse at dusk, oil painting")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "submitting", "768 × 512，图片")));
  EXPECT_TRUE(browser.waitUntil("document.querySelector('#recent li[data-status=\"failed\"]').innerText"
                                ".includes('雪景海报') && document.querySelector('#recent li[data-status=\"failed\"]')"
                                ".innerText.includes('“一只在雪地里奔跑的狐狸”　1024 × 1024，图片')"));
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "submitting", "正在提交给 ComfyUI")));
  // The stage stays at submitting while ComfyUI goes away, so data-stage must not change and only
  // the wording does. With the stage at running the text differs again: it speaks of reconnecting
  // and keeps the stage in brackets.
  status_.comfyOutcome(comfy_->url(), std::unexpected(http::transportFailure(7, ECONNREFUSED, "")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "submitting", "等待 ComfyUI 启动（最多 10 分钟）")));
  jobs.jobStage("req-2", JobStage::running);
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "等待 ComfyUI 恢复连接（ComfyUI 正在生成）")));
  status_.comfyOutcome(comfy_->url(), {});
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "ComfyUI 正在生成")));

  // The reference images as small pictures, each asked of ComfyUI once
  // however often the running job's box is drawn again.
  EXPECT_TRUE(browser.waitUntil(
      "(() => { const shown = (sel, n) => { const imgs = [...document.querySelectorAll(sel)];"
      " return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth === 2); };"
      " return shown('#job .references img', 2) && shown('#recent li[data-status=\"failed\"] .references img', 1); })()"))
      << browser.log();
  // Two references of req-2 and one of req-failed. By now the job section has been through several
  // changes of stage and of ComfyUI's state, so a picture fetched anew on a redraw would push the
  // count above 3.
  EXPECT_EQ(comfy_->count("/view"), 3u);

  // Three lines, as three lines.
  EXPECT_TRUE(browser.waitUntil(
      "(() => { const e = document.querySelector('#recent li[data-status=\"failed\"] .error');"
      " return !!e && e.innerText.split('\\n').length === 3 && e.innerText.split('\\n')[2].startsWith('建议：'); })()"))
      << browser.log();
  const auto shot = std::filesystem::path(VANTREL_BINARY_DIR) / "test-artefacts" / "status-page-failed-and-running.png";
  EXPECT_TRUE(browser.screenshot(shot));
  EXPECT_TRUE(browser.problems().empty()) << ::testing::PrintToString(browser.problems());
  status_.watchBridge({});  // the server outlives this test's counter
}

// 取消 on the page cancels the running job (after asking once more); a
// page of another origin can cancel nothing, neither by a form nor by
// fetch.
TEST_F(StatusPageBrowserTest, CancelWorksFromThePageAndFromNoOtherSite) {
  // Counts how often the job's stop callback runs. It is atomic because the callback is called
  // while a request is being served, not by the test thread.
  std::atomic<int> stops = 0;
  status_.jobs().jobStarted("req-9", kWorkflow, false);
  status_.jobs().jobStage("req-9", JobStage::running);
  // Registers the stop callback under the same id the job has on the board; the cancel address
  // names the job by that id.
  status_.cancels().enter("req-9", [&] { ++stops; });
  const std::string statusPage = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string cancelURL = statusPage + "/jobs/req-9/cancel";

  HeadlessChromium browser(base_ / "chromium");
  // Another site first: this machine's other port is another origin.
  comfy_->route("GET", "/attack", [](const RecordedRequest&) {
    Reply reply;
    reply.body = "<!doctype html><title>attack</title><p>a page of another site</p>";
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    return reply;
  });
  ASSERT_TRUE(browser.open(comfy_->url("/attack"))) << browser.log();
  ASSERT_TRUE(browser.waitUntil("document.title === 'attack'"));
  // A POST with a JSON content type needs a preflight when it goes to another origin. Without the
  // server's consent the browser rejects the fetch, which the second handler turns into "blocked".
  auto fetched = browser.evaluate("fetch('" + cancelURL +
                                  "', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})"
                                  ".then(r => 'answered ' + r.status, e => 'blocked')");
  ASSERT_TRUE(fetched && fetched->is_string());
  EXPECT_EQ(fetched->get<std::string>(), "blocked");
  // In no-cors mode there is no preflight, so the request may reach the server and the page merely
  // cannot read the answer. Either word is therefore accepted here; what counts is that stops is
  // still 0 afterwards.
  auto simple = browser.evaluate("fetch('" + cancelURL +
                                 "', {method: 'POST', mode: 'no-cors', body: '{}'}).then(r => 'sent', e => 'blocked')");
  ASSERT_TRUE(simple && simple->is_string());
  // A text/plain form sends name=value, so this name and value arrive as {"a":"="}, which is valid
  // JSON. The server thus cannot tell the form from its own page by the body alone. Submitting
  // also navigates the tab to the server's answer, which the next check reads.
  ASSERT_TRUE(browser.evaluate("(() => { const f = document.createElement('form'); f.method = 'POST';"
                               " f.action = '" + cancelURL + "'; f.enctype = 'text/plain';"
                               " const i = document.createElement('input'); i.name = '{\"a\":\"'; i.value = '\"}';"
                               " f.append(i); document.body.append(f); f.submit(); return true; })()"));
  // The document has no body for a moment during the navigation, hence the guard. Seeing the
  // refusal also means that the form has been answered, so the count read next is final for it.
  EXPECT_TRUE(browser.waitUntil("document.body && document.body.innerText.includes('只能在这台电脑的 Vantrel 状态页上取消任务')"))
      << browser.log();
  EXPECT_EQ(stops, 0);

  // The page itself, in a browser of its own (the other site's refusals
  // are that browser's problems).
  HeadlessChromium page(base_ / "chromium-page");
  // Uses a folder of its own because the first browser is still open on the other one.
  ASSERT_TRUE(page.open(statusPage + "/")) << page.log();
  ASSERT_TRUE(page.waitUntil(sectionHas("job", "stage", "running", "取消")));
  // The comma expression gives the evaluation a plain value, as click() returns nothing. The first
  // click may only change the button's label, so the count must still be 0 after it.
  ASSERT_TRUE(page.evaluate("document.getElementById('cancel').click(), true"));
  EXPECT_TRUE(page.waitUntil("document.getElementById('cancel').textContent === '确认取消这个任务？'"));
  EXPECT_EQ(stops, 0);
  ASSERT_TRUE(page.evaluate("document.getElementById('cancel').click(), true"));
  EXPECT_TRUE(page.waitUntil(
      "document.getElementById('cancel-answer').textContent.startsWith('正在取消任务 req-9')"))
      << page.log();
  // Exactly one stop after two clicks: the confirming click sent one request, and the other site's
  // attempts did not arrive late.
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(page.problems().empty()) << ::testing::PrintToString(page.problems());
}

// A running job as ComfyUI's event stream tells it: the bar, the steps, the
// node and the preview follow it on the page. Then the finished job's
// video plays in the list.
TEST_F(StatusPageBrowserTest, ShowsARunningJobsProgressAndPreviewThenItsVideo) {
  HeadlessChromium browser(base_ / "chromium");
  const std::string page = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  ASSERT_TRUE(browser.open(page)) << browser.log();
  ASSERT_TRUE(browser.waitUntil("document.body.dataset.ready === 'true'")) << browser.log();
  status_.bridgeOutcome("execute", "https://bridge.example", {}, own);
  status_.comfyOutcome(comfy_->url(), {});

  JobBoard& jobs = status_.jobs();
  jobs.jobStarted("req-run", kWorkflow, false);
  // The stage is left at waiting, yet the page is expected to show running below: the progress and
  // preview reports have to move it on by themselves.
  jobs.jobStage("req-run", JobStage::waiting);
  // One object is kept for the whole run. stepTo changes the step, the fraction and the time left,
  // and the node's fields stay as set here.
  RunProgress run;
  run.node = "3";
  run.nodeClass = "KSampler";
  run.nodeTitle = "主采样器";
  run.nodesTotal = 5;
  run.nodesDone = 2;
  run.steps = 30;
  run.lastEvent = platform::now();
  auto stepTo = [&](int step, std::optional<std::chrono::milliseconds> left) {
    run.step = step;
    // Two finished nodes plus the present node's share, out of five: step 3 gives (2 + 0.1) / 5 =
    // 0.42 and step 12 gives (2 + 0.4) / 5 = 0.48. The 30.0 keeps the division from being done in
    // integers, where 3 / 30 would be 0.
    run.fraction = (2 + step / 30.0) / 5;
    run.timeLeft = left;
    jobs.jobRunProgress("req-run", run);
  };
  auto preview = [&](int variant) {
    // Pictures of 192 pixels, a width that tells them from SetUp's 256. Previews are numbered from
    // 1 per job, so preview(0) is expected as ?n=1 and preview(1) as ?n=2.
    jobs.jobPreview("req-run", "image/png",
                    simcomfy::encodePNG(192, 192, simcomfy::renderPicture("a lighthouse at dusk", variant, 192, 192)));
  };
  // The bar's value and the preview that has loaded, as the page shows them.
  auto shows = [](const std::string& stepText, double fraction, int previewNumber) {
    // One expression, so that text, bar and picture must agree at the same moment. The tolerance
    // of 0.001 absorbs the six decimals of std::to_string and is still well below one step, which
    // moves the bar by 1/150, about 0.0067.
    return "(() => { const s = document.getElementById('job'); const bar = s.querySelector('.run-progress progress');"
           " const img = s.querySelector('.run-preview img');"
           " return s.innerText.includes('" + stepText + "') && !!bar && Math.abs(bar.value - " +
           std::to_string(fraction) + ") < 0.001 && !!img && img.complete && img.naturalWidth === 192 &&"
           " img.getAttribute('src').endsWith('?n=" + std::to_string(previewNumber) + "'); })()";
  };

  stepTo(3, std::nullopt);
  preview(0);
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "步骤 3/30"))) << browser.log();
  EXPECT_TRUE(browser.waitUntil(shows("步骤 3/30", (2 + 3 / 30.0) / 5, 1))) << browser.log();
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "节点 3：主采样器（KSampler）")));
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "已完成节点 2/5")));
  // An absence cannot be waited for, so the text is read once, after the waits above have shown
  // that step 3 is drawn.
  auto text = browser.evaluate("document.getElementById('job').innerText");
  ASSERT_TRUE(text && text->is_string());
  EXPECT_EQ(text->get<std::string>().find("预计剩余"), std::string::npos) << "no pace yet";

  // 83,000 ms are 1 minute 23 seconds, the form the page has to show.
  stepTo(12, std::chrono::milliseconds(83'000));
  preview(1);
  EXPECT_TRUE(browser.waitUntil(shows("步骤 12/30", (2 + 12 / 30.0) / 5, 2))) << browser.log();
  EXPECT_TRUE(browser.waitUntil(sectionHas("job", "stage", "running", "预计剩余 1 分 23 秒")));
  const auto shot = std::filesystem::path(VANTREL_BINARY_DIR) / "test-artefacts" / "status-page-running.png";
  EXPECT_TRUE(browser.screenshot(shot));
  EXPECT_TRUE(browser.problems().empty()) << ::testing::PrintToString(browser.problems());

  // Ended with a video: the preview goes, the video is in the list.
  const std::string id = saveOutput("clip.mp4");
  // The kind "video" is what should make the list use a video element instead of an image.
  const JobOutcome video{.succeeded = true,
                         .error = {},
                         .outputs = {{.kind = "video", .localId = id, .name = "clip.mp4", .mimeType = "video/mp4"}}};
  jobs.jobEnded("req-run", &video);
  EXPECT_TRUE(browser.waitUntil("!document.querySelector('#job .run-preview')"));
  // Checks the element, its controls and its address. The #t=0.1 is a media fragment asking for a
  // start at 0.1 s; browsers do not send fragments, so the server sees plain /outputs/<id>.
  EXPECT_TRUE(browser.waitUntil(
      "(() => { const v = document.querySelector('#recent li[data-status=\"succeeded\"] video');"
      " return !!v && v.controls && v.getAttribute('src') === '/outputs/" + id + "#t=0.1'; })()"))
      << browser.log();
}

}  // namespace
}  // namespace vantrel::testing
