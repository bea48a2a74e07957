// The three record formats of the store. Key order and omitted keys are part
// of the on-disk format and must stay as they are.
#include "store/record_file.h"
#include "store/store.h"

namespace vantrel {

namespace {

// Written into job and outbox records only. On reading, the key is taken without a destination and
// its number is not compared with this one, so raising it does not make older records unreadable.
constexpr int kRecordVersion = 1;

// Records of the default endpoint are written as they were before records
// named one; a missing or empty name reads as the default.
std::string writtenEndpoint(const std::string& endpoint) {
  // The empty string makes optional() drop the key; readEndpoint puts the default back on reading.
  return endpoint == kDefaultEndpoint ? std::string() : endpoint;
}
void readEndpoint(std::string& endpoint) {
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
}

}  // namespace

JsonRecord DurableJob::toRecord() const {
  JsonRecord r;
  r.field("version", kRecordVersion)
      .record("request", request.toRecord())
      .optional("promptId", promptId)
      .optional("plannedPromptId", plannedPromptId)
      .optional("posting", posting)
      .optional("withdrawnPromptId", withdrawnPromptId)
      .optional("promptWaited", promptWaited)
      .optional("promptRan", promptRan);
  // Tested by hand because field() would write a 0 too. It sits between two chains to keep its
  // place after promptRan in the key order.
  if (interruptedRuns > 0) r.field("interruptedRuns", interruptedRuns);
  r.field("createdAt", createdAt.format())
      .field("updatedAt", updatedAt.format())
      .optional("endpoint", writtenEndpoint(endpoint));
  return r;
}

Result<DurableJob> DurableJob::fromJSON(const Json& value) {
  DurableJob job;
  FieldReader fields(value);
  fields.integer("version")
      .record("request", job.request, &BridgeRequest::fromJSON)
      .text("promptId", job.promptId)
      .text("plannedPromptId", job.plannedPromptId)
      .flag("posting", job.posting)
      .text("withdrawnPromptId", job.withdrawnPromptId)
      .flag("promptWaited", job.promptWaited)
      .flag("promptRan", job.promptRan)
      .count("interruptedRuns", job.interruptedRuns)
      .time("createdAt", job.createdAt)
      .time("updatedAt", job.updatedAt)
      .text("endpoint", job.endpoint);
  // One check covers the whole chain, so a partly filled job is never returned. In
  // readRecoveryFile this error moves the file to the damaged folder.
  if (!fields.status()) return std::unexpected(fields.status().error());
  readEndpoint(job.endpoint);
  return job;
}

// Read from the body each time, with no second copy: once replaceOutboxLease changes the body,
// answers carrying the old token no longer match.
std::string OutboxItem::leaseToken() const { return stringValue(body, "leaseToken"); }

JsonRecord OutboxItem::toRecord() const {
  JsonRecord r;
  // A body that is not an object is stored as null, which replaceOutboxLease refuses and
  // outboxWork skips. An empty object stays {}, but outboxWork skips it too.
  r.field("version", kRecordVersion)
      .field("requestId", requestId)
      .field("body", body.is_object() ? body : Json(nullptr))
      .optional("acknowledged", acknowledged)
      .optional("leaseRejected", leaseRejected)
      .field("createdAt", createdAt.format());
  return r;
}

Result<OutboxItem> OutboxItem::fromJSON(const Json& value) {
  OutboxItem item;
  FieldReader fields(value);
  fields.integer("version")
      .text("requestId", item.requestId)
      .object("body", item.body)
      .flag("acknowledged", item.acknowledged)
      .flag("leaseRejected", item.leaseRejected)
      .time("createdAt", item.createdAt);
  if (!fields.status()) return std::unexpected(fields.status().error());
  return item;
}

JsonRecord LocalOutput::toRecord() const {
  JsonRecord r;
  // Unlike the other two formats, this one carries no version key.
  r.field("resultId", resultId)
      .field("filename", filename)
      .optional("subfolder", subfolder)
      .field("type", type)
      .optional("endpoint", writtenEndpoint(endpoint));
  return r;
}

Result<LocalOutput> LocalOutput::fromJSON(const Json& value) {
  LocalOutput output;
  FieldReader fields(value);
  fields.text("resultId", output.resultId)
      .text("filename", output.filename)
      .text("subfolder", output.subfolder)
      .text("type", output.type)
      .text("endpoint", output.endpoint);
  // Index records are read through readJSONFile, so a damaged one stays in place and
  // findLocalOutput goes on to the other store folders.
  if (!fields.status()) return std::unexpected(fields.status().error());
  readEndpoint(output.endpoint);
  return output;
}

}  // namespace vantrel
