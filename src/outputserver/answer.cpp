/*
 * Fills in error answers on a httplib response; going through setHeader means a Content-Type set
 * earlier is replaced, not sent twice.
 */
#include "outputserver/answer.h"

namespace vantrel {

void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

void answerPlainError(httplib::Response& res, int status, std::string_view message) {
  setHeader(res, "Content-Type", "text/plain; charset=utf-8");
  setHeader(res, "X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(message) + "\n";
}

}  // namespace vantrel
