// The entry point every fuzz target defines (libFuzzer's name), so that the
// same targets run under libFuzzer or under the standalone driver.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
