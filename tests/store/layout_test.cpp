// Where the store lives on disk, how record files are named and what exactly
// they hold.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "app/options.h"
#include "platform/clock.h"
#include "store/record_file.h"
#include "store/store.h"
#include "store_fixture.h"
#include "support/scoped_env.h"

namespace vantrel {
namespace {

using testing::readText;
using testing::StoreTest;
using testing::TempDir;
using testing::testOptions;
using testing::writeText;

namespace fs = std::filesystem;

// sha256("https://bridge.example\ntok-1\nhttp://127.0.0.1:8188")
constexpr const char* kStoreKey = "b219523098ec709a2f85544bdc880a9623bb2cb43578f319914214bd769a6e70";

// Returns only the permission bits: the 07777 mask drops the file type, so a directory with
// st_mode 040700 reads as 0700. A failed stat is a non-fatal failure, and the zeroed struct then
// gives mode 0.
unsigned modeOf(const fs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Parses a timestamp literal for a test. Text that does not parse fails the test but does not stop
// it; the caller goes on with a zero Time.
Time fixedTime(const char* text) {
  auto t = Time::parse(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Time());
}

// The name depends on the identifier alone, not on the directory or the kind of record, so saving
// the same id again lands on the same path.
TEST(RecoveryFilename, DigestOfTheExactIdentifier) {
  fs::path dir = "/some/dir";
  EXPECT_EQ(recoveryFilename(dir, "req-1"),
            dir / "9456bdfa12ea76959c94a3572f5d91c73d838622df0a8d9b4e815c276c6b7880.json");
  fs::path empty = recoveryFilename(dir, "");
  EXPECT_EQ(empty.filename().string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json");
  // 64 hex digits plus the five characters of ".json" make 69, so even an empty identifier gets a
  // full-length name.
  EXPECT_EQ(empty.filename().string().size(), 69u);
  // Identifiers that differ only in case must not share a record. The names are digests, so they
  // stay distinct even on a file system that ignores case.
  EXPECT_NE(recoveryFilename(dir, "ABC"), recoveryFilename(dir, "abc"));
}

// open() takes its base directory from LOCALAPPDATA, so the variable has to be set before the
// call. The last path component is the digest of the connection values; changing what
// testOptions() returns means recomputing kStoreKey.
TEST(RecoveryStoreOpen, BesideTheOptionsFileWithOwnerOnlyDirectories) {
  const TempDir temp("store");
  const fs::path& local = temp.path();
  testing::ScopedEnv localAppData("LOCALAPPDATA", local.string());

  auto store = RecoveryStore::open(testOptions());
  ASSERT_TRUE(store) << store.error().message();
  fs::path root = local / "Quillmere" / "vantrel-state" / kStoreKey;
  EXPECT_EQ((*store)->jobsDir(), root / "jobs");
  EXPECT_EQ((*store)->outboxDir(), root / "outbox");
  EXPECT_EQ((*store)->outputsDir(), root / "outputs");
  // The store root is checked along with its three folders, since each directory carries its own
  // mode and 0700 on a child says nothing about its parent.
  for (const fs::path& dir : {root, root / "jobs", root / "outbox", root / "outputs"}) {
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }

  ::unsetenv("LOCALAPPDATA");
  // With the variable unset, open() has to fail with this exact message rather than choose some
  // other place for the store.
  auto missing = RecoveryStore::open(testOptions());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "LOCALAPPDATA 未设置，无法保存 Bridge 本机配置");
}

// Runs several openings over one base directory: the first writes records, the second must find
// them, a third clears stale temporary files, and openings with other keys must see none of it.
TEST(RecoveryStoreOpen, ReopeningFindsRecordsAndTightensExistingDirectories) {
  const TempDir temp("store");
  const fs::path& base = temp.path();
  {
    // This handle lives only inside the inner block, so what the second opening finds has to come
    // from disk.
    auto store = RecoveryStore::openAt(base, testOptions());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->saveLocalOutput("abc", "a.png", "", "output"));
    ASSERT_TRUE((*store)->saveOutbox(OutboxItem{"req-1", {{"leaseToken", "t"}}, false, false, Time()}));
    // Widening the mode to 0777 by hand shows that opening sets 0700 on a folder that already
    // exists, not only on one it creates.
    fs::permissions((*store)->jobsDir(), fs::perms::all);
  }
  auto again = RecoveryStore::openAt(base, testOptions());
  ASSERT_TRUE(again);
  EXPECT_EQ(modeOf((*again)->jobsDir()), 0700u);
  auto output = (*again)->loadLocalOutput("abc");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->filename, "a.png");
  EXPECT_EQ((*again)->listOutbox().size(), 1u);

  // Temporary files of writes killed before their rename go at the next
  // open, in each of the three folders; one written just now stays.
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const fs::path& dir : {(*again)->jobsDir(), (*again)->outboxDir(), (*again)->outputsDir()}) {
    writeText(dir / ".tmp-0123456789abcdef", "{\"leaseToken\":\"t\"}");
    // The time has to be set after the write, because writing the content sets the modification
    // time to now and would make the file look fresh.
    fs::last_write_time(dir / ".tmp-0123456789abcdef", longAgo);
    // A fresh temporary file may belong to a write still in progress through another handle, so
    // opening must judge by age and not by name alone.
    writeText(dir / ".tmp-fedcba9876543210", "{}");
  }
  // The open itself does the clean-up, so its result is not kept. The earlier handle stays open
  // and still supplies the folder paths.
  ASSERT_TRUE(RecoveryStore::openAt(base, testOptions()));
  for (const fs::path& dir : {(*again)->jobsDir(), (*again)->outboxDir(), (*again)->outputsDir()}) {
    EXPECT_FALSE(fs::exists(dir / ".tmp-0123456789abcdef")) << dir;
    EXPECT_TRUE(fs::exists(dir / ".tmp-fedcba9876543210")) << dir;
  }

  // Changing any part of the connection gives another, empty store.
  StoreKey otherServer = testOptions();
  otherServer.server = "https://other.example";
  StoreKey otherComfy = testOptions();
  otherComfy.comfy = "http://127.0.0.1:8190";
  // Each of these keys differs from testOptions() in one value only, so every part is shown to
  // change the folder by itself.
  for (const StoreKey& other : {testOptions("tok-2"), otherServer, otherComfy}) {
    auto fresh = RecoveryStore::openAt(base, other);
    ASSERT_TRUE(fresh);
    EXPECT_NE((*fresh)->outboxDir(), (*again)->outboxDir());
    EXPECT_TRUE((*fresh)->listOutbox().empty());
    // "abc" was saved under the first key. loadLocalOutput looks only in its own store's folder,
    // unlike findLocalOutput, which is tested further down.
    EXPECT_FALSE((*fresh)->loadLocalOutput("abc"));
  }
  // The workflow directory is not part of the key.
  const StoreKey key = testOptions();
  // Server, token and ComfyUI address are the same and only the fourth value differs, so
  // storeKey() must lead to the same folder.
  const BridgeOptions sameConnection{key.server, key.token, key.comfy, "/elsewhere"};
  EXPECT_EQ((*RecoveryStore::openAt(base, sameConnection.storeKey()))->outboxDir(), (*again)->outboxDir());
}

TEST(RecoveryStoreOpen, FailsWhenTheStoreDirectoryCannotBeCreated) {
  const TempDir temp("store");
  const fs::path& base = temp.path();
  // A regular file in the place of a parent directory makes creation fail for every user, whereas
  // a removed write permission would not stop a test run as root.
  writeText(base / "vantrel-state", "a file where the directory should be");
  auto store = RecoveryStore::openAt(base, testOptions());
  EXPECT_FALSE(store);
}

using JobFiles = StoreTest;

TEST_F(JobFiles, ExactBytesAndTimestamps) {
  BridgeRequest request;
  request.id = "req-1";
  request.kind = "execute";
  request.taskId = "task";
  request.bridgeId = "bridge";
  // The keys are given as b, a but expected in the file as a, b: objects are written in key order,
  // which is what makes an exact comparison possible.
  request.payload = {{"b", {true, nullptr}}, {"a", 1}};
  request.leaseToken = "lease";
  // The half second and the +08:00 offset must come back as written, neither turned into UTC nor
  // padded with zeros.
  request.leaseExpiresAt = fixedTime("2024-05-01T10:00:00.5+08:00");
  DurableJob job{request, "prompt-9", fixedTime("2024-05-01T09:59:00Z"), Time()};

  // Taken before the save to give a lower bound for updatedAt, whose exact value the test cannot
  // know in advance.
  Time before = platform::now();
  ASSERT_TRUE(store_->saveJob(job));
  EXPECT_TRUE(job.updatedAt.isZero()) << "the caller's copy must stay as it was";

  fs::path file = store_->jobsDir() / "9456bdfa12ea76959c94a3572f5d91c73d838622df0a8d9b4e815c276c6b7880.json";
  auto loaded = store_->loadJob("req-1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->updatedAt.before(before));
  // The whole text is compared, so key order and spacing count too. Only updatedAt is filled in
  // from the loaded record, since saveJob stamps it at save time.
  EXPECT_EQ(readText(file),
            R"({"version":1,"request":{"id":"req-1","kind":"execute","taskId":"task","bridgeId":"bridge",)"
            R"("payload":{"a":1,"b":[true,null]},"leaseToken":"lease","leaseExpiresAt":"2024-05-01T10:00:00.5+08:00"},)"
            R"("promptId":"prompt-9","createdAt":"2024-05-01T09:59:00Z","updatedAt":")" +
                loaded->updatedAt.format() + R"("})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(loaded->request.leaseExpiresAt.format(), "2024-05-01T10:00:00.5+08:00");
  EXPECT_EQ(loaded->promptId, "prompt-9");

  // The planned prompt id and the posting mark come right after promptId;
  // a record without them (as older versions wrote) reads as empty and false.
  job.plannedPromptId = "0b9c53de-5a1f-4c2e-9d47-1f0e6a7b8c9d";
  // The same job is saved again under the same id, so the new keys appear in the file already
  // checked above.
  job.posting = true;
  ASSERT_TRUE(store_->saveJob(job));
  auto planned = store_->loadJob("req-1");
  ASSERT_TRUE(planned);
  EXPECT_NE(readText(file).find(R"("promptId":"prompt-9","plannedPromptId":"0b9c53de-5a1f-4c2e-9d47-1f0e6a7b8c9d",)"
                                R"("posting":true,"createdAt":)"),
            std::string::npos)
      << readText(file);
  EXPECT_EQ(planned->plannedPromptId, job.plannedPromptId);
  EXPECT_TRUE(planned->posting);
  // "loaded" was read before these two fields were set, so it stands for a record that lacks both
  // keys.
  EXPECT_TRUE(loaded->plannedPromptId.empty());
  EXPECT_FALSE(loaded->posting);
  EXPECT_EQ(loaded->interruptedRuns, 0);

  // The count of interrupted runs follows the posting mark; written only
  // when there is one, and a record without it (all older ones) reads as 0.
  job.interruptedRuns = 2;
  ASSERT_TRUE(store_->saveJob(job));
  EXPECT_NE(readText(file).find(R"("posting":true,"interruptedRuns":2,"createdAt":)"), std::string::npos)
      << readText(file);
  EXPECT_EQ(store_->loadJob("req-1")->interruptedRuns, 2);

  // Without a prompt id and checkpoint, and with a zero createdAt: both keys
  // are left out and createdAt becomes the save time.
  DurableJob bare;
  bare.request.id = "req-2";
  ASSERT_TRUE(store_->saveJob(bare));
  auto reloaded = store_->loadJob("req-2");
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->createdAt.isZero());
  // Equal stamps mean that a first save uses one moment for both fields; two separate clock
  // readings could differ.
  EXPECT_TRUE(reloaded->createdAt.equal(reloaded->updatedAt));
  // Only createdAt is replaced when zero. A zero leaseExpiresAt is written out as year 1, empty
  // strings are kept and an unset payload becomes null.
  EXPECT_EQ(readText(recoveryFilename(store_->jobsDir(), "req-2")),
            R"({"version":1,"request":{"id":"req-2","kind":"","taskId":"","bridgeId":"","payload":null,)"
            R"("leaseToken":"","leaseExpiresAt":"0001-01-01T00:00:00Z"},"createdAt":")" +
                reloaded->createdAt.format() + R"(","updatedAt":")" + reloaded->updatedAt.format() + R"("})");
}

// Job and output records name their ComfyUI only when it is not the
// default, so the files of one ComfyUI stay as they were; a record without
// the key, or with an empty one, belongs to the default.
TEST_F(JobFiles, EndpointNamedOnlyWhenNotTheDefault) {
  for (const std::string endpoint : {"default", "gpu-1"}) {
    DurableJob job;
    job.request.id = "req-" + endpoint;
    job.endpoint = endpoint;
    ASSERT_TRUE(store_->saveJob(job));
    const std::string jobText = readText(recoveryFilename(store_->jobsDir(), job.request.id));
    ASSERT_TRUE(store_->saveLocalOutput("out-" + endpoint, "a.png", "", "output", endpoint));
    const std::string outputText = readText(recoveryFilename(store_->outputsDir(), "out-" + endpoint));
    if (endpoint == "default") {
      EXPECT_EQ(jobText.find("endpoint"), std::string::npos) << jobText;
      EXPECT_EQ(outputText, R"({"resultId":"out-default","filename":"a.png","type":"output"})");
    } else {
      // The key closes the record, after updatedAt, so the text before it has the same layout as
      // for the default endpoint.
      EXPECT_TRUE(jobText.ends_with(R"(,"endpoint":"gpu-1"})")) << jobText;
      EXPECT_EQ(outputText, R"({"resultId":"out-gpu-1","filename":"a.png","type":"output","endpoint":"gpu-1"})");
    }
    // For "default" nothing was written, so the value read back here comes from the decoder
    // filling in the missing key.
    EXPECT_EQ(store_->loadJob(job.request.id)->endpoint, endpoint);
    EXPECT_EQ(store_->loadLocalOutput("out-" + endpoint)->endpoint, endpoint);
  }
  auto empty = LocalOutput::fromJSON(Json{{"resultId", "x"}, {"filename", "a.png"}, {"endpoint", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->endpoint, kDefaultEndpoint);
}

// Follows one record through save, replace and remove. The file name comes from the id, so a
// second save replaces the first and listJobs() still returns one entry.
TEST_F(JobFiles, SaveReplacesLoadAndRemove) {
  DurableJob job;
  job.request.id = "req-1";
  ASSERT_TRUE(store_->saveJob(job));
  auto first = store_->loadJob("req-1");
  ASSERT_TRUE(first);

  // The copy carries the createdAt loaded from disk. A save fills in that field only when it is
  // zero, so the original time survives the replacement.
  DurableJob second = *first;
  second.promptId = "p-1";
  ASSERT_TRUE(store_->saveJob(second));
  auto jobs = store_->listJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].promptId, "p-1");
  EXPECT_TRUE(jobs[0].createdAt.equal(first->createdAt));

  ASSERT_TRUE(store_->removeJob("req-1"));
  auto gone = store_->loadJob("req-1");
  ASSERT_FALSE(gone);
  // A missing record is an error of its own kind, which lets callers tell "nothing saved" from a
  // record that could not be read.
  EXPECT_TRUE(isNotFound(gone.error()));
  EXPECT_TRUE(store_->removeJob("req-1")) << "removing a missing record succeeds";
  EXPECT_TRUE(store_->removeJob("never-saved"));
}

// A job record torn while the worker runs is kept for the user, reported
// once and then missing: the request is taken as having no record.
TEST_F(JobFiles, DamagedRecordFoundByLoadJobIsSetAside) {
  const fs::path file = recoveryFilename(store_->jobsDir(), "req-1");
  // The text stops inside the leaseToken string, so it is not valid JSON, as after a write that
  // was cut short.
  const std::string torn = R"({"version":1,"request":{"id":"req-1","leaseToken":"LEASE-SECRET-abc1)";
  writeText(file, torn);
  testing::LogCapture log;
  auto damaged = store_->loadJob("req-1");
  ASSERT_FALSE(damaged);
  // The first load moves the file into "damaged" under its old name and returns this error; the
  // second load then finds nothing at the usual path.
  EXPECT_TRUE(is(damaged.error(), errRecordSetAside()));
  auto gone = store_->loadJob("req-1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error()));
  EXPECT_EQ(readText(store_->jobsDir() / "damaged" / file.filename()), torn);
  const std::string text = log.text();
  EXPECT_TRUE(text.starts_with("Vantrel 恢复文件已损坏（" + file.filename().string() + "）")) << text;
  // The only newline is the last character, so both loads together logged a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  // The log may name the file but must not quote its content, because a torn record can still hold
  // part of a lease token.
  EXPECT_EQ(text.find("LEASE"), std::string::npos) << text;
}

using OutboxFiles = StoreTest;

TEST_F(OutboxFiles, ExactBytesFlagsLeftOutWhenFalse) {
  JsonMap body = {{"status", "succeeded"}, {"requestId", "r"}, {"leaseToken", "t"}, {"result", {{"z", 1}, {"a", 2}}}};
  Time created = fixedTime("2024-01-02T03:04:05.25Z");
  const std::string bodyText =
      R"({"leaseToken":"t","requestId":"r","result":{"a":2,"z":1},"status":"succeeded"})";
  struct Case {
    bool acknowledged;
    bool leaseRejected;
    // Each flag text ends with its own comma, so it fits between the body and createdAt, and the
    // empty text leaves valid JSON as well.
    std::string flags;
  };
  const Case cases[] = {
      {false, false, ""},
      {true, false, R"("acknowledged":true,)"},
      {false, true, R"("leaseRejected":true,)"},
      {true, true, R"("acknowledged":true,"leaseRejected":true,)"},
  };
  for (const Case& c : cases) {
    // All cases save under the same id, so a flag from an earlier case must disappear: the third
    // case no longer has the acknowledged key written by the second.
    ASSERT_TRUE(store_->saveOutbox(OutboxItem{"r", body, c.acknowledged, c.leaseRejected, created}));
    fs::path file = recoveryFilename(store_->outboxDir(), "r");
    EXPECT_EQ(readText(file), R"({"version":1,"requestId":"r","body":)" + bodyText + "," + c.flags +
                                  R"("createdAt":"2024-01-02T03:04:05.25Z"})");
    EXPECT_EQ(modeOf(file), 0600u);
  }

  // A missing body is written as null; a zero createdAt becomes now.
  ASSERT_TRUE(store_->saveOutbox(OutboxItem{"nobody", nullptr, false, false, Time()}));
  std::string text = readText(recoveryFilename(store_->outboxDir(), "nobody"));
  EXPECT_TRUE(text.starts_with(R"({"version":1,"requestId":"nobody","body":null,"createdAt":")")) << text;
  // A zero time would be printed as 0001-01-01, so its absence shows that the save filled in
  // createdAt.
  EXPECT_EQ(text.find("0001-01-01"), std::string::npos) << text;
}

using OutputFiles = StoreTest;

TEST_F(OutputFiles, RoundTripAndEmptySubfolderLeftOut) {
  ASSERT_TRUE(store_->saveLocalOutput("abc123", "ComfyUI_0001_.png", "", "output"));
  EXPECT_EQ(readText(recoveryFilename(store_->outputsDir(), "abc123")),
            R"({"resultId":"abc123","filename":"ComfyUI_0001_.png","type":"output"})");
  auto loaded = store_->loadLocalOutput("abc123");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->subfolder, "");
  EXPECT_EQ(loaded->type, "output");

  // Saving under a known id replaces the whole record, and the subfolder key appears now that it
  // has a value.
  ASSERT_TRUE(store_->saveLocalOutput("abc123", "later.mp4", "video/sub", "temp"));
  EXPECT_EQ(readText(recoveryFilename(store_->outputsDir(), "abc123")),
            R"({"resultId":"abc123","filename":"later.mp4","subfolder":"video/sub","type":"temp"})");
  loaded = store_->loadLocalOutput("abc123");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->filename, "later.mp4");
  EXPECT_EQ(loaded->subfolder, "video/sub");

  // Ids are matched exactly; the upper-case form leads to another file name and counts as never
  // saved.
  auto upper = store_->loadLocalOutput("ABC123");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(isNotFound(upper.error()));
  auto never = store_->loadLocalOutput("0123456789abcdef");
  ASSERT_FALSE(never);
  EXPECT_TRUE(isNotFound(never.error()));
}

// After a new token (or another server or ComfyUI address) the outputs
// indexed under the old one are still found, and the old folder is only
// read.
TEST(OutputLookup, FindsOutputsOfEveryStoreFolderAndWritesNothingThere) {
  const TempDir temp("store");
  const fs::path base = temp.path();
  auto old = RecoveryStore::openAt(base, testOptions("tok-old"));
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->saveLocalOutput("0123456789abcdef0123456789abcdef", "old.png", "sub", "output"));
  StoreKey otherComfy = testOptions("tok-new");
  otherComfy.comfy = "http://127.0.0.1:8190";
  auto current = RecoveryStore::openAt(base, otherComfy);
  ASSERT_TRUE(current);
  ASSERT_TRUE((*current)->saveLocalOutput("fedcba9876543210fedcba9876543210", "new.png", "", "output"));

  const fs::path oldDir = (*old)->outputsDir().parent_path();
  // A directory's modification time changes when an entry is added, removed or renamed, so an
  // equal value afterwards shows that the lookup did none of these. It would not reveal an edit
  // inside an existing file.
  const auto before = fs::last_write_time((*old)->outputsDir());
  auto found = (*current)->findLocalOutput("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->record.filename, "old.png");
  EXPECT_EQ(found->record.subfolder, "sub");
  // The result names the store folder, the parent of outputs, so a caller can tell which store the
  // record came from.
  EXPECT_EQ(found->storeDir, oldDir);
  EXPECT_EQ(fs::last_write_time((*old)->outputsDir()), before);

  auto own = (*current)->findLocalOutput("fedcba9876543210fedcba9876543210");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->storeDir, (*current)->outputsDir().parent_path());
  auto never = (*current)->findLocalOutput("00000000000000000000000000000000");
  ASSERT_FALSE(never);
  EXPECT_TRUE(isNotFound(never.error()));
}

TEST_F(OutputFiles, DamagedRecordGivesTheDecoderError) {
  // This is valid JSON with a number where a string belongs. The error must differ from "not
  // found", or a damaged record would pass for an absent one.
  writeText(recoveryFilename(store_->outputsDir(), "bad"), R"({"resultId":"bad","filename":7})");
  auto loaded = store_->loadLocalOutput("bad");
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(isNotFound(loaded.error()));
}

TEST(LocalOutputID, RandomLowerCaseHex) {
  auto a = newLocalOutputID();
  auto b = newLocalOutputID();
  ASSERT_TRUE(a && b);
  // 32 hex digits hold 128 bits, so two random ids being equal by chance is not a practical
  // concern.
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

// Decoding follows a struct decoder: unknown keys ignored, null and missing
// keys zero, a value of the wrong kind an error.
TEST(RecordDecoding, WrongKindsFailOthersAreTolerated) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"version":1,"requestId":"r","body":{},"createdAt":"2024-01-01T00:00:00Z","extra":[1]})", true},
      {R"({"version":2})", true},
      {R"({"requestId":null,"body":null,"acknowledged":null,"createdAt":null,"version":null})", true},
      {R"({})", true},
      {"null", true},
      {R"({"requestId":5})", false},
      {R"({"acknowledged":"true"})", false},
      {R"({"leaseRejected":1})", false},
      {R"({"body":[]})", false},
      {R"({"body":"{}"})", false},
      {R"({"createdAt":"yesterday"})", false},
      {R"({"createdAt":0})", false},
      {R"({"version":1.5})", false},
      {R"({"version":"1"})", false},
      {R"([])", false},
      {R"("text")", false},
  };
  for (const Case& c : cases) {
    auto json = parseJSON(c.json);
    // Every text must parse as JSON first, so a rejection in the next check comes from the record
    // decoder and not from the parser.
    ASSERT_TRUE(json) << c.json;
    EXPECT_EQ(OutboxItem::fromJSON(*json).has_value(), c.ok) << c.json;
  }

  auto job = parseJSON(R"({"request":{"id":7}})");
  ASSERT_TRUE(job);
  // A wrong kind inside the nested request fails the whole job; the decoder does not return a job
  // with that field left empty.
  EXPECT_FALSE(DurableJob::fromJSON(*job));
  auto lease = parseJSON(R"({"request":{"id":"r","leaseExpiresAt":"soon"}})");
  ASSERT_TRUE(lease);
  EXPECT_FALSE(DurableJob::fromJSON(*lease));
  for (const char* count : {R"({"interruptedRuns":-1})", R"({"interruptedRuns":1.5})", R"({"interruptedRuns":"2"})",
                            R"({"interruptedRuns":4294967296})"}) {
    // The count must be a whole, non-negative number in range: -1, 1.5 and the string "2" are
    // refused, and so is 4294967296, which is 2^32 and would become 0 if cut to 32 bits.
    EXPECT_FALSE(DurableJob::fromJSON(parseJSON(count).value())) << count;
  }
  auto output = parseJSON(R"({"resultId":"a","subfolder":false})");
  ASSERT_TRUE(output);
  EXPECT_FALSE(LocalOutput::fromJSON(*output));
}

}  // namespace
}  // namespace vantrel
