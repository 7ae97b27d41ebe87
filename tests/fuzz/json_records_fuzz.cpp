// Every record the program reads from JSON, from arbitrary text: as a whole
// document (the files) and as the first value of a body (the requests).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/bodies.hpp"
#include "api/records_json.hpp"
#include "platform/json/read.hpp"

namespace {

using namespace ombrix;

template <class T>
void read_both(std::string_view text) {
  const auto document = json::read_document<T>(text);
  const auto first = json::read_first_value<T>(text);
  // A whole document is also its own first value.
  if (document.ok() && !first.ok()) __builtin_trap();
  if (!document.ok() && document.error().description.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_both<api::Settings>(text);
  read_both<api::Store>(text);
  read_both<api::Source>(text);
  read_both<api::Ask>(text);
  read_both<api::SetBody>(text);
  read_both<api::RemoveBody>(text);
  read_both<api::RecordBody>(text);
  return 0;
}
