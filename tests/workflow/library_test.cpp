/*
 * Exercises finding, reading, unwrapping and converting workflows against real directory trees
 * made under /tmp. The tests roughly follow the path of a request: the root is resolved, its files
 * are listed, an id is turned into a file or a workflow saved in ComfyUI, wrappers are peeled off,
 * and a canvas is converted with node definitions. FixedSavedWorkflows and FixedDefinitions take
 * ComfyUI's place and record what they were asked, so a test can also show that a refused request
 * never reached it.
 */
#include "workflow/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"
#include "support/fake_server.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::Reply;

// A directory tree under /tmp, removed with everything in it.
class TempTree {
 public:
  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  TempTree() {
    char tmpl[] = "/tmp/vantrel-wf-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  // A failed removal is reported with ADD_FAILURE, which marks the test as failed without throwing
  // out of a destructor.
  ~TempTree() {
    // rm copes with trees deeper than PATH_MAX, std::filesystem does not.
    std::string command = "rm -rf '" + root_.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_;
  }
  // A copy would own the same directory, and the first of the two to go would remove it under the
  // other.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The empty case is separate because root_ / "" would add a trailing slash, and fs::path
  // compares that as a different path.
  fs::path path(const std::string& rel = "") const { return rel.empty() ? root_ : root_ / rel; }

  // The stream is a temporary, so the file is flushed and closed at the end of the statement and
  // the code under test sees the whole content. Writing the same name again replaces it.
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }
  // The target is stored as given. Tests pass absolute paths from path(), so a link resolves the
  // same way whatever directory it sits in.
  void symlink(const std::string& rel, const fs::path& target) const {
    fs::create_directories(path(rel).parent_path());
    fs::create_symlink(target, path(rel));
  }

 private:
  fs::path root_;
};

// The workflow directory option naming `dir`.
std::string dirOption(const fs::path& dir) { return dir.string(); }

// Keeps the order of the list, so a comparison checks sorting as well as content. An entry without
// the key shows up as an empty string instead of being skipped.
std::vector<std::string> listed(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const Json& entry : list) out.push_back(entry.value(key, ""));
  return out;
}

// Runs a body with the current directory set to `dir`, then restores it.
template <class F>
void inDirectory(const fs::path& dir, F body) {
  // The current directory belongs to the whole process, so it must be put back before the TempTree
  // is removed and other tests run. A failing ASSERT inside a lambda body returns only from that
  // lambda, and the restore below still happens.
  fs::path saved = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(saved);
}

TEST(WorkflowRoot, AbsoluteAgainstTheCurrentDirectory) {
  TempTree tree;
  // The system reports the current directory with links resolved. Without canonical() the
  // comparisons would fail wherever /tmp is itself a link.
  fs::path cwd = fs::canonical(tree.path());
  inDirectory(cwd, [&] {
    EXPECT_EQ(workflowRoot(""), cwd / "workflows");
    // The "." step and the trailing slash both have to go: fs::path treats "flows/mine/" and
    // "flows/mine" as unequal. None of these directories exists, so the path is worked out without
    // needing it on disk.
    EXPECT_EQ(workflowRoot(dirOption("flows/./mine/")), cwd / "flows/mine");
    EXPECT_EQ(workflowRoot(dirOption("../x")), cwd.parent_path() / "x");
    EXPECT_EQ(workflowRoot(dirOption("/srv/flows/")), fs::path("/srv/flows"));
  });
}

TEST(ListWorkflowFiles, MissingRootGivesAnEmptyList) {
  TempTree tree;
  auto list = listWorkflowFiles(dirOption(tree.path("absent")));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(*list, Json::array());

  // An empty option means "workflows" below the current directory, which the fresh tree does not
  // have.
  inDirectory(tree.path(), [] {
    auto fromDefault = listWorkflowFiles("");
    ASSERT_TRUE(fromDefault.has_value());
    EXPECT_EQ(*fromDefault, Json::array());
  });
}

TEST(ListWorkflowFiles, FiltersAndOrder) {
  TempTree tree;
  tree.write("outside/elsewhere.json", "{}");
  tree.mkdir("outside/dir");
  tree.write("outside/dir/hidden.json", "{}");
  tree.write("root/Zeta.json", "{}");
  tree.write("root/B.JSON", "{}");
  // Names ending in .config.json are left out whatever their letter case, while x.v2.Json below
  // shows that another dot in the name does no harm.
  tree.write("root/a.config.json", "{}");
  tree.write("root/b.CONFIG.JSON", "{}");
  tree.write("root/notes.txt", "{}");
  tree.write("root/json", "{}");
  tree.write("root/sub/c.json", "{}");
  tree.write("root/sub/deeper/x.v2.Json", "{}");
  // A directory is not offered as a workflow even when its name ends in .json.
  tree.mkdir("root/folder.json");
  tree.symlink("root/link.json", tree.path("outside/elsewhere.json"));
  tree.symlink("root/linkdir", tree.path("outside/dir"));

  auto list = listWorkflowFiles(dirOption(tree.path("root")));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // A link is listed by its own name but never entered.
  EXPECT_EQ(listed(*list, "workflowId"),
            (std::vector<std::string>{"B.JSON", "link.json", "sub/c.json", "sub/deeper/x.v2.Json", "Zeta.json"}));
  // Only the last extension is cut, so x.v2.Json becomes x.v2. Zeta comes last because the order
  // ignores case; in byte order it would stand before link.
  EXPECT_EQ(listed(*list, "title"), (std::vector<std::string>{"B", "link", "sub/c", "sub/deeper/x.v2", "Zeta"}));
}

// Listing differs here from loading: an id can still be loaded through a root that is a link, as
// FilesInsideTheRoot shows.
TEST(ListWorkflowFiles, RootThatIsASymbolicLinkIsNotFollowed) {
  TempTree tree;
  tree.write("real/a.json", "{}");
  tree.symlink("root", tree.path("real"));
  auto list = listWorkflowFiles(dirOption(tree.path("root")));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(*list, Json::array());
}

TEST(ListWorkflowFiles, First500InWalkOrderThenSortedByTitle) {
  TempTree tree;
  // Walk order is byte order ("B" before "a"); the listing sorts lower-cased.
  for (int i = 0; i < 300; ++i) {
    // Three digits with leading zeros make byte order equal to number order, so it is known
    // exactly which files the cap drops.
    tree.write(vantrel::format("root/B{:03}.json", i), "{}");
    tree.write(vantrel::format("root/a{:03}.json", i), "{}");
  }
  auto list = listWorkflowFiles(dirOption(tree.path("root")));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> expected;
  // The walk meets the 300 B files first and then has room for 200 of the a files, a000 to a199.
  // Sorting afterwards puts those 200 in front. Sorting before the cut would have kept all 300 a
  // files and only 200 B files.
  for (int i = 0; i < 200; ++i) expected.push_back(vantrel::format("a{:03}", i));
  for (int i = 0; i < 300; ++i) expected.push_back(vantrel::format("B{:03}", i));
  EXPECT_EQ(listed(*list, "title"), expected);
}

// A directory that cannot be listed (here: its path is longer than the OS
// accepts, which even root cannot read) fails the whole listing, also after
// the cap is reached.
TEST(ListWorkflowFiles, UnreadableSubdirectoryFails) {
  TempTree tree;
  // 501 files pass the cap of 500 before the walk comes to z, which sorts after them. The failure
  // below z must still be noticed.
  for (int i = 0; i < 501; ++i) tree.write(vantrel::format("root/a{:03}.json", i), "{}");
  tree.mkdir("root/z");
  // The deep tree is built relative to an open descriptor, because a full path would soon be
  // refused by the very limit the test relies on.
  int fd = ::open(tree.path("root/z").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string name(250, 'd');
  // Each level adds 251 bytes with its slash, so 20 levels give 5,020 bytes, over Linux's PATH_MAX
  // of 4,096. A single name of 250 bytes stays within the usual limit of 255.
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // Checked only after the parent is closed, so a failing openat leaves no descriptor open.
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);

  auto list = listWorkflowFiles(dirOption(tree.path("root")));
  ASSERT_FALSE(list.has_value());
  // The error must not look like a missing path, which for the root means an empty list and not a
  // failure.
  EXPECT_FALSE(isNotFound(list.error()));
}

const char* kAPIWorkflow = R"({"1": {"class_type": "SaveImage", "inputs": {"filename_prefix": "x"}}})";

// Googletest builds a new fixture for each test, so every test gets its own tree and may add files
// to it freely.
class LoadWorkflowSourceTest : public ::testing::Test {
 protected:
  // secret.json lies beside the root, not in it. out.json leads to it and in.json leads to a file
  // inside, so the two links differ only in where they end.
  void SetUp() override {
    tree_.write("root/a.json", kAPIWorkflow);
    tree_.write("root/sub/b.json", R"({"name": "b"})");
    tree_.write("root/sub/UP.JSON", R"({"name": "up"})");
    tree_.write("root/wrapped.json", R"({"prompt": "{\"name\": \"inner\"}"})");
    tree_.write("root/list.json", "[1, 2]");
    tree_.write("root/broken.json", "{");
    tree_.write("root/notes.txt", kAPIWorkflow);
    tree_.write("secret.json", R"({"name": "secret"})");
    tree_.symlink("root/out.json", tree_.path("secret.json"));
    tree_.symlink("root/in.json", tree_.path("root/sub/b.json"));
    tree_.symlink("rootlink", tree_.path("root"));
  }

  // Loads from the directory alone, with no source of saved workflows. The workflow is returned by
  // value, so the caller's result does not depend on the local payload.
  Result<JsonMap> load(const std::string& payload, const std::string& root = "root") {
    const Json sent = Json::parse(payload);
    auto found = loadWorkflowSource(dirOption(tree_.path(root)), WorkflowRequest::read(sent));
    if (!found) return std::unexpected(found.error());
    return found->get();
  }

  TempTree tree_;
};

TEST_F(LoadWorkflowSourceTest, FilesInsideTheRoot) {
  struct Case {
    const char* payload;
    const char* expected;
  };
  // An id is trimmed and gets .json unless it already ends so in any letter case. Steps like
  // "sub/.." are fine while the result stays inside. An inline workflow counts only as an object:
  // given as text it yields to the id, while a real object wins and the bad id beside it is not
  // even looked at.
  const Case cases[] = {
      {R"({"workflowId": "a"})", kAPIWorkflow},
      {R"({"workflowId": "a.json"})", kAPIWorkflow},
      {R"({"workflowId": " sub/b "})", R"({"name": "b"})"},
      {R"({"workflowId": "sub/UP.JSON"})", R"({"name": "up"})"},
      {R"({"workflowId": "sub/../a"})", kAPIWorkflow},
      {R"({"workflowId": "sub//./b"})", R"({"name": "b"})"},
      {R"({"workflowId": "in"})", R"({"name": "b"})"},
      {R"({"workflowId": "wrapped"})", R"({"name": "inner"})"},
      {R"({"workflowJson": "{\"name\": \"text\"}", "workflowId": "sub/b"})", R"({"name": "b"})"},
      {R"({"workflowJson": {"workflow": {"name": "inline"}}, "workflowId": "../secret"})", R"({"name": "inline"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto workflow = load(c.payload);
    ASSERT_TRUE(workflow.has_value()) << workflow.error().message();
    EXPECT_EQ(*workflow, Json::parse(c.expected));
  }

  // Through a root that is itself a link: both sides are resolved.
  auto viaLink = load(R"({"workflowId": "sub/b"})", "rootlink");
  ASSERT_TRUE(viaLink.has_value()) << viaLink.error().message();
  EXPECT_EQ(*viaLink, Json::parse(R"({"name": "b"})"));
}

TEST_F(LoadWorkflowSourceTest, Refusals) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // An empty inline object and a blank id count as absent. The ".." ids are refused for where the
  // path leads: sub/../../secret comes down to ../secret. The id "out" has a harmless path, so it
  // is caught only once the link is resolved, and has its own message.
  const Case cases[] = {
      {R"({})", "任务没有 workflowJson 或 workflowId"},
      {R"({"workflowJson": {}, "workflowId": "  "})", "任务没有 workflowJson 或 workflowId"},
      {R"({"workflowId": null})", "任务没有 workflowJson 或 workflowId"},
      {R"({"workflowId": "../secret"})", "workflowId 路径不合法"},
      {R"({"workflowId": "sub/../../secret"})", "workflowId 路径不合法"},
      {R"({"workflowId": "../root/../secret.json"})", "workflowId 路径不合法"},
      {R"({"workflowId": "out"})", "workflowId 不能指向 workflows 目录之外"},
      // A control character would cut the name short in the file system
      // call ("notes.txt\0" + ".json" opened notes.txt).
      {R"({"workflowId": "notes.txt\u0000"})", "workflowId 含有控制字符"},
      {R"({"workflowId": "a\u0000.json"})", "workflowId 含有控制字符"},
      {R"({"workflowId": "sub/b\n.json"})", "workflowId 含有控制字符"},
      {R"({"workflowId": "a.json\u007f"})", "workflowId 含有控制字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto workflow = load(c.payload);
    ASSERT_FALSE(workflow.has_value());
    EXPECT_EQ(workflow.error().message(), c.message);
  }
}

// ComfyUI's saved workflows as the tests hand them in: path -> workflow.
class FixedSavedWorkflows final : public SavedWorkflows {
 public:
  std::map<std::string, JsonMap> files;
  std::vector<std::string> asked;
  // The path is recorded before the search, so lookups that fail appear in `asked` too.
  Result<JsonMap> load(const Context&, std::string_view path) override {
    asked.emplace_back(path);
    auto it = files.find(std::string(path));
    if (it == files.end()) return fail("ComfyUI 中没有这个工作流：" + std::string(path));
    return it->second;
  }
};

TEST_F(LoadWorkflowSourceTest, SavedInComfyUIUnderTheirOwnIds) {
  // A directory file whose name looks like such an id is neither offered
  // nor loaded: the id belongs to ComfyUI's workflow.
  tree_.write("root/comfyui:a.json", R"({"name": "a file"})");
  FixedSavedWorkflows saved;
  saved.files["my flow.json"] = Json::parse(R"({"workflow": {"name": "saved"}})");
  saved.files["sub/b.json"] = Json::parse(R"({"name": "saved b"})");
  // Uses the overload that takes a context and a source of saved workflows; a null source means
  // there is none to ask.
  auto loadSaved = [&](const std::string& payload, SavedWorkflows* from) -> Result<JsonMap> {
    const Json sent = Json::parse(payload);
    auto found = loadWorkflowSource(Context::background(), dirOption(tree_.path("root")), WorkflowRequest::read(sent), from);
    if (!found) return std::unexpected(found.error());
    return found->get();
  };
  // The prefix is cut off and .json added, so the source is asked for "my flow.json". Its answer
  // is unwrapped like a file's content.
  auto flow = loadSaved(R"({"workflowId": "comfyui:my flow"})", &saved);
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_EQ(*flow, Json::parse(R"({"name": "saved"})"));
  auto b = loadSaved(R"({"workflowId": "comfyui:sub/b.json"})", &saved);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, Json::parse(R"({"name": "saved b"})"));
  // The directory's own files still load beside them.
  EXPECT_TRUE(loadSaved(R"({"workflowId": "sub/b"})", &saved));

  struct Case {
    const char* payload;
    const char* message;
  };
  // All but the last are refused for their form. Only "gone" is well formed, and the source itself
  // reports it missing.
  const Case refused[] = {
      {R"({"workflowId": "comfyui:../secret"})", "workflowId 路径不合法"},
      {R"({"workflowId": "comfyui:sub/../../x"})", "workflowId 路径不合法"},
      {R"({"workflowId": "comfyui:/etc/x"})", "workflowId 路径不合法"},
      {R"({"workflowId": "comfyui:a\\b"})", "workflowId 路径不合法"},
      {R"({"workflowId": "comfyui:a.config.json"})", "workflowId 路径不合法"},
      {R"({"workflowId": "comfyui:sub//b"})", "workflowId 路径不合法"},
      {R"({"workflowId": "comfyui:gone"})", "ComfyUI 中没有这个工作流：gone.json"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.payload);
    auto got = loadSaved(c.payload, &saved);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // One entry for each well-formed comfyui id so far. The badly formed ids and the plain "sub/b"
  // never reached the source.
  EXPECT_EQ(saved.asked, (std::vector<std::string>{"my flow.json", "sub/b.json", "gone.json"}));
  auto without = loadSaved(R"({"workflowId": "comfyui:my flow"})", nullptr);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "ComfyUI 中没有这个工作流");
  // Without a source parameter the prefix itself makes the id invalid, although
  // root/comfyui:a.json exists on disk.
  auto directoryOnly = load(R"({"workflowId": "comfyui:a"})");
  ASSERT_FALSE(directoryOnly);
  EXPECT_EQ(directoryOnly.error().message(), "workflowId 路径不合法");
  auto listed = listWorkflowFiles(dirOption(tree_.path("root")));
  ASSERT_TRUE(listed);
  for (const Json& entry : *listed) EXPECT_FALSE(stringValue(entry, "workflowId").starts_with("comfyui:")) << entry;
}

// A FIFO is neither offered nor waited on, and a file too large for a
// workflow is refused without being read.
TEST_F(LoadWorkflowSourceTest, OnlyRegularFilesOfAtMost64MiB) {
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // load that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(tree_.path("root/fifo.json").c_str(), 0600), 0);
  tree_.write("root/huge.json", "{}");
  // One byte over the limit; edge.json below has exactly the limit, so the pair pins down the
  // comparison.
  fs::resize_file(tree_.path("root/huge.json"), 64 * 1024 * 1024 + 1);  // sparse: nothing to write
  tree_.write("root/edge.json", "{}");
  fs::resize_file(tree_.path("root/edge.json"), 64 * 1024 * 1024);

  auto listed = listWorkflowFiles(dirOption(tree_.path("root")));
  ASSERT_TRUE(listed) << listed.error().message();
  std::set<std::string> ids;
  for (const Json& entry : *listed) ids.insert(stringValue(entry, "workflowId"));
  EXPECT_FALSE(ids.contains("fifo.json"));
  // Size does not matter for the listing; the file is refused only when it is loaded.
  EXPECT_TRUE(ids.contains("huge.json"));

  auto fifo = load(R"({"workflowId": "fifo"})");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "工作流文件不是普通文件，不能读取");
  auto huge = load(R"({"workflowId": "huge"})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "工作流文件超过 64MB，不能读取");
  // 64 MiB is read.
  auto edge = load(R"({"workflowId": "edge"})");
  // The grown file is "{}" followed by zero bytes, so whether it parses is left open. Only a
  // refusal for its size would be wrong.
  if (!edge) {
    EXPECT_NE(edge.error().message(), "工作流文件超过 64MB，不能读取");
  }
}

TEST_F(LoadWorkflowSourceTest, FileErrorsComeBackUnchanged) {
  // Missing files, an absolute id (joined below the root) and a missing root
  // all fail resolving the path.
  for (const char* payload : {R"({"workflowId": "missing"})", R"({"workflowId": "/etc/passwd"})",
                              R"({"workflowId": "../root/nothing"})"}) {
    SCOPED_TRACE(payload);
    auto workflow = load(payload);
    ASSERT_FALSE(workflow.has_value());
    EXPECT_TRUE(isNotFound(workflow.error())) << workflow.error().message();
  }
  auto noRoot = load(R"({"workflowId": "a"})", "absent");
  ASSERT_FALSE(noRoot.has_value());
  EXPECT_TRUE(isNotFound(noRoot.error()));

  // These files exist but hold an array and broken JSON. Callers must be able to tell that from a
  // missing file.
  for (const char* payload : {R"({"workflowId": "list"})", R"({"workflowId": "broken"})"}) {
    SCOPED_TRACE(payload);
    auto workflow = load(payload);
    ASSERT_FALSE(workflow.has_value());
    EXPECT_FALSE(isNotFound(workflow.error()));
  }
}

TEST(ReadWorkflowFile, DecodesAndUnwraps) {
  TempTree tree;
  tree.write("w.json", R"({"workflow": {"raw": 1}, "prompt": null})");
  auto workflow = readWorkflowFile(tree.path("w.json"));
  ASSERT_TRUE(workflow.has_value()) << workflow.error().message();
  // The null prompt is passed over and workflow is taken. Unwrapping then stops, because the raw
  // inside it is a number and not an object.
  EXPECT_EQ(*workflow, Json::parse(R"({"raw": 1})"));
  EXPECT_TRUE(isNotFound(readWorkflowFile(tree.path("none.json")).error()));
}

// A canvas text is read within the tree budget wherever it comes from: a
// file, a wrapping text, a saved workflow. Half a million small values do
// not fit; 4,000 real nodes, the most a canvas may flatten to, do.
TEST(CanvasText, ATreeTooBigToReadIsRefusedWhereverItComesFrom) {
  // The text is only about 1.5 MB, far below the 24 MB in the message. What counts is the size of
  // the parsed tree, where each empty object costs much more than its three characters.
  std::string heavy = R"({"nodes":[)";
  for (int i = 0; i < 500'000; ++i) heavy += i ? ",{}" : "{}";
  heavy += "]}";
  TempTree tree;
  tree.write("heavy.json", heavy);
  auto file = readWorkflowFile(tree.path("heavy.json"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(is(file.error(), errCanvasTooComplex()));
  EXPECT_EQ(file.error().message(), "画布 JSON 的结构过于复杂（解析后超过 24MB），无法转换");
  auto wrapped = unwrapWorkflow(Json{{"workflow", heavy}});
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(is(wrapped.error(), errCanvasTooComplex()));
  const Json inline_ = {{"prompt", heavy}};
  auto borrowed = unwrappedWorkflow(inline_);
  ASSERT_FALSE(borrowed);
  EXPECT_TRUE(is(borrowed.error(), errCanvasTooComplex()));

  std::ifstream in(VANTREL_SOURCE_DIR "/tests/fixtures/comfyui/pairs/txt2img_basic_sd15/canvas.json");
  const Json real = Json::parse(in);
  Json canvas = real;
  canvas["nodes"] = Json::array();
  // The size is checked between whole copies, so the canvas ends with at least 4,000 nodes and may
  // go over by part of one copy.
  for (int copy = 0; canvas["nodes"].size() < 4'000; ++copy) {
    for (Json node : real["nodes"]) {
      // Each copy moves its ids by 1,000, so node 6 of copy 3 becomes 3006. This keeps ids
      // distinct as long as those in the fixture stay below 1,000.
      node["id"] = copy * 1'000 + node["id"].get<int>();
      canvas["nodes"].push_back(std::move(node));
    }
  }
  auto read = parseCanvasText(canvas.dump());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, canvas);
}

// A payload the poll could not read fails the request with the poll's words
// before anything else is looked at.
TEST(LoadWorkflowSource, ARefusedPayloadFailsWithItsReason) {
  WorkflowRequest request = WorkflowRequest::read(Json{{"workflowId", "txt2img-basic"}});
  // Set by hand on a request that is otherwise well formed, so the refusal alone has to stop it.
  request.refusal = "请求内容的结构过于复杂（解析后超过 24MB），无法处理";
  auto plain = loadWorkflowSource(VANTREL_SOURCE_DIR "/workflows", request);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), request.refusal);
  // With a null source this id would fail anyway, but with another message. Getting the refusal's
  // words back shows that it is checked first.
  request.workflowId = "comfyui:a.json";
  auto saved = loadWorkflowSource(Context::background(), VANTREL_SOURCE_DIR "/workflows", request, nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), request.refusal);
}

TEST(UnwrapWorkflow, Wrappers) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // The order is prompt, workflow, raw. A blank or null prompt moves on to workflow, but a prompt
  // with text that gives no object skips workflow and goes straight to raw. At most three wrappers
  // come off: of four nested raw objects the innermost one stays.
  const Case cases[] = {
      {"prompt as JSON text", R"({"prompt": " {\"1\": {\"class_type\": \"A\", \"inputs\": {}}} "})",
       R"({"1": {"class_type": "A", "inputs": {}}})"},
      {"prompt before workflow", R"({"prompt": {"p": 1}, "workflow": {"w": 1}})", R"({"p": 1})"},
      {"null and blank prompts are passed over", R"({"prompt": " ", "workflow": {"w": 1}})", R"({"w": 1})"},
      {"null prompt", R"({"prompt": null, "workflow": {"w": 1}})", R"({"w": 1})"},
      {"text that is not JSON goes to raw", R"({"prompt": "hello", "workflow": {"w": 1}, "raw": {"r": 1}})",
       R"({"r": 1})"},
      {"JSON text that is no object goes to raw", R"({"prompt": "[1]", "raw": {"r": 1}})", R"({"r": 1})"},
      {"raw that is not an object stops", R"({"prompt": 5, "raw": [1]})", R"({"prompt": 5, "raw": [1]})"},
      {"an empty object still counts", R"({"prompt": {}, "workflow": {"w": 1}})", "{}"},
      {"three levels", R"({"workflow": {"prompt": "{\"raw\": {\"x\": 1}}"}})", R"({"x": 1})"},
      {"three levels at most", R"({"raw": {"raw": {"raw": {"raw": {"x": 1}}}}})", R"({"raw": {"x": 1}})"},
      {"canvas unchanged", R"({"nodes": [{"id": 1}], "links": []})", R"({"nodes": [{"id": 1}], "links": []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unwrapWorkflow(Json::parse(c.input)).value(), Json::parse(c.expected));
  }
}

TEST(IsComfyAPIWorkflow, NeedsOneNodeWithClassAndInputs) {
  struct Case {
    const char* workflow;
    bool api;
  };
  // One node with a class and an inputs object is enough, whatever other keys stand beside it. The
  // class may be a number but not blank, and inputs may be empty but not an array.
  const Case cases[] = {
      {"{}", false},
      {R"({"1": {"class_type": "A", "inputs": {}}})", true},
      {R"({"1": {"class_type": 5, "inputs": {}}})", true},
      {R"({"1": {"class_type": " ", "inputs": {}}})", false},
      {R"({"1": {"class_type": "A", "inputs": []}})", false},
      {R"({"1": {"class_type": "A"}})", false},
      {R"({"nodes": [], "x": 1, "2": {"class_type": "A", "inputs": {"a": 1}}})", true},
      {R"({"nodes": []})", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isComfyAPIWorkflow(Json::parse(c.workflow)), c.api) << c.workflow;
}

const char* kObjectInfo = R"({
  "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": true}], "clip": ["CLIP"]}},
                     "input_order": {"required": ["text", "clip"]}}
})";

// The link reads as id 3, from node 4 output 1, to node 6 input 0. The clip input refers to link
// 3, so after conversion it becomes ["4", 1]. The outer "workflow" key makes the tests go through
// unwrapping as well.
const char* kCanvas = R"({"workflow": {"nodes": [{"id": 6, "type": "CLIPTextEncode", "title": "Prompt",
                                                  "inputs": [{"name": "clip", "link": 3}],
                                                  "widgets_values": ["a cat"]}],
                                       "links": [[3, 4, 1, 6, 0, "CLIP"]]}})";

// Definitions handed in as they are, recording what was asked for.
class FixedDefinitions final : public NodeDefinitions {
 public:
  explicit FixedDefinitions(Result<Json> answer) : answer_(std::move(answer)) {}
  // Records the classes even when the answer is an error, and hands out the whole answer without
  // filtering it by class.
  Result<std::shared_ptr<const Json>> lookup(const Context&, const std::set<std::string>& classes) override {
    asked.push_back(classes);
    if (!answer_) return std::unexpected(answer_.error());
    return std::make_shared<const Json>(*answer_);
  }
  std::vector<std::set<std::string>> asked;

 private:
  Result<Json> answer_;
};

TEST(NormalizeWorkflow, ConvertsCanvasWithTheDefinitionsOfItsClasses) {
  FixedDefinitions definitions(Json::parse(kObjectInfo));
  auto workflow = normalizeWorkflow(Context::background(), definitions, Json::parse(kCanvas));
  ASSERT_TRUE(workflow.has_value()) << workflow.error().message();
  EXPECT_EQ(*workflow, Json::parse(R"({"6": {"class_type": "CLIPTextEncode", "_meta": {"title": "Prompt"},
                                              "inputs": {"text": "a cat", "clip": ["4", 1]}}})"));
  // One lookup for the canvas, naming just the class it uses.
  ASSERT_EQ(definitions.asked.size(), 1u);
  EXPECT_EQ(definitions.asked[0], std::set<std::string>{"CLIPTextEncode"});
}

TEST(NormalizeWorkflow, APIWorkflowsNeedNoDefinitions) {
  FixedDefinitions definitions(Json::object());
  // The second workflow has a nodes key but comes back merely unwrapped, so that key alone does
  // not lead to a conversion.
  for (const char* workflow : {kAPIWorkflow, R"({"prompt": {"nodes": [], "x": 1}})"}) {
    SCOPED_TRACE(workflow);
    auto normalized = normalizeWorkflow(Context::background(), definitions, Json::parse(workflow));
    ASSERT_TRUE(normalized.has_value()) << normalized.error().message();
    EXPECT_EQ(*normalized, unwrapWorkflow(Json::parse(workflow)).value());
  }
  EXPECT_TRUE(definitions.asked.empty());
}

TEST(NormalizeWorkflow, Failures) {
  Error cause("HTTP 500: x");
  FixedDefinitions failing{std::unexpected(cause)};
  auto unavailable = normalizeWorkflow(Context::background(), failing, Json::parse(kCanvas));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "读取 ComfyUI 节点定义失败：HTTP 500: x");
  // The message gains a prefix, yet the original error can still be recognised inside the new one.
  EXPECT_TRUE(is(unavailable.error(), cause));

  // Conversion errors come back as they are.
  FixedDefinitions empty(Json::object());
  auto unknownClass = normalizeWorkflow(Context::background(), empty, Json::parse(kCanvas));
  ASSERT_FALSE(unknownClass.has_value());
  EXPECT_EQ(unknownClass.error().message(),
            "ComfyUI 没有给出任何节点定义（/object_info 是空的），可能还没有加载完\n建议：等 ComfyUI 完全启动后再试");

  // A canvas that cannot be flattened, or a request that has ended, asks
  // ComfyUI for nothing.
  FixedDefinitions unused(Json::object());
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // In the first canvas the subgraph sg contains a node of type sg, so expanding it would never
  // end. The second has an empty subgraph and no such loop; there the cancelled context is the
  // reason to stop.
  const std::pair<Context, const char*> unflattened[] = {
      {Context::background(),
       R"({"nodes": [{"id": 1, "type": "sg"}], "definitions": {"subgraphs": [{"id": "sg", "nodes": [{"id": 1, "type": "sg"}]}]}})"},
      {cancelled, R"({"nodes": [{"id": 1, "type": "sg"}], "definitions": {"subgraphs": [{"id": "sg", "nodes": []}]}})"},
  };
  for (const auto& [ctx, canvas] : unflattened) {
    SCOPED_TRACE(canvas);
    auto refused = normalizeWorkflow(ctx, unused, Json::parse(canvas));
    ASSERT_FALSE(refused.has_value());
  }
  // Shared by both cases, so one check covers them: flattening comes before the lookup, and its
  // failure ends the work.
  EXPECT_TRUE(unused.asked.empty());
}

TEST(LoadWorkflow, CanvasFileIsConverted) {
  TempTree tree;
  tree.write("root/flows/canvas.json", kCanvas);
  FixedDefinitions definitions(Json::parse(kObjectInfo));
  std::string options = dirOption(tree.path("root"));
  auto workflow =
      loadWorkflow(Context::background(), WorkflowRequest::read(Json::parse(R"({"workflowId": "flows/canvas"})")),
                   options, definitions);
  ASSERT_TRUE(workflow.has_value()) << workflow.error().message();
  EXPECT_TRUE(isComfyAPIWorkflow(*workflow));
  EXPECT_EQ((*workflow)["6"]["inputs"]["text"], "a cat");

  auto missing = loadWorkflow(Context::background(), WorkflowRequest::read(Json::parse(R"({"workflowId": "nothing"})")),
                              options, definitions);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  // Still the one lookup from the canvas above: a file that cannot be found fails before
  // definitions are needed.
  EXPECT_EQ(definitions.asked.size(), 1u);
}

}  // namespace
}  // namespace vantrel
