// A forgiving multipart/form-data reader for the simulated upload endpoint.
// It takes part headers as real servers do: parameters in any order, values
// quoted or bare (form-data; filename=ref1.png; name=image).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel::simcomfy {

struct FormPart {
  std::string name;      // the name parameter of Content-Disposition
  std::string filename;  // the filename parameter; empty for plain fields
  std::string contentType;
  std::string data;
};

// The boundary parameter of a multipart Content-Type, or nothing.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Splits `body` into its parts. Fails when the boundary never appears or a
// part has no header end.
Result<std::vector<FormPart>> parseMultipart(std::string_view body, std::string_view boundary);

}  // namespace vantrel::simcomfy
