// The parser's message for a failed parse of outside input.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vantrel {

// The message with the place (line and column, or byte) but without the
// bytes the parser last read: those come from the input, and a torn record
// or an answer's raw text must not reach a console line or a result that
// way (a record's fragment may be its lease token). parseJSON's errors carry
// it; readers of their own (SAX) use it too.
std::string parseErrorMessage(const nlohmann::json::exception& e);

}  // namespace vantrel
