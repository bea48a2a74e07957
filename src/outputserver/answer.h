// Small pieces of the output server's answers.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

namespace vantrel {

// The router's answer for a path it does not serve, and the handler's for an
// output it cannot find.
inline constexpr std::string_view kNotFoundText = "404 page not found";

// Replaces every value of the header (the library's set_header adds one).
void setHeader(httplib::Response& res, const std::string& name, const std::string& value);

// A plain-text error answer: the message and a line feed, marked as UTF-8
// text that browsers must not sniff as anything else. Headers set before
// (such as CORS) stay.
void answerPlainError(httplib::Response& res, int status, std::string_view message);

}  // namespace vantrel
