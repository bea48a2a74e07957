// The bridge service's answer envelope as the fakes and tests write it.
#pragma once

#include <string>

#include "core/json.h"
#include "fake_server.h"

namespace vantrel::testing {

// {"code":code,"data":data[,"msg":msg]} with `status`; the message only
// when one is given.
inline Reply envelope(const Json& data, int status = 200, int code = 0, const std::string& msg = "") {
  Json body = Json{{"code", code}, {"data", data}};
  if (!msg.empty()) body["msg"] = msg;
  auto text = writeJSON(body);
  return Reply::json(text ? *text : "{}", status);
}

}  // namespace vantrel::testing
