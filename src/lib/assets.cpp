/*
 * Holds the page files that the build embedded as Brotli streams and decompresses one on each
 * request. embedded_assets fills the key-to-stream table and the script hashes from the embedded
 * tables, and hashes_for adds any per-page hashes after the shared ones.
 */
#include "lib/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "lib/embedded_data.hpp"

namespace ombrix::lib {

Result<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  // The decoder is destroyed by the unique_ptr on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("out of memory for the Brotli decoder");
  std::string out;
  std::size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  // Each pass decodes at most 16 KiB into `chunk` and appends it; a pass that fills the chunk
  // returns the "needs more output" result, which none of the checks below catch, so the loop runs
  // again.
  for (;;) {
    uint8_t chunk[16384];
    std::size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The stream ended but input remains, so the bytes are not one whole stream.
      if (available_in != 0) return fail("bytes after the end of the Brotli stream");
      return out;
    }
    // All input was consumed before the stream reached its end.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("truncated Brotli stream");
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return fail(std::string("corrupt Brotli stream: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
  auto it = files.find(key);
  if (it == files.end()) return std::nullopt;
  // A stream that does not decode gives no value, the same as a missing key.
  auto plain = brotli_decompress(it->second);
  // The streams were made by the build and checked by the tests.
  if (!plain) return std::nullopt;
  return std::move(plain).value();
}

std::vector<std::string> EmbeddedAssets::hashes_for(std::string_view page) const {
  std::vector<std::string> out(script_hashes.begin(), script_hashes.end());
  auto it = page_hashes.find(std::string(page));
  if (it != page_hashes.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

EmbeddedAssets embedded_assets() {
  EmbeddedAssets assets;
  for (const auto& file : embedded::FILES) assets.files.emplace(file.key, file.brotli);
  assets.script_hashes.assign(embedded::SCRIPT_HASHES.begin(), embedded::SCRIPT_HASHES.end());
  return assets;
}

}  // namespace ombrix::lib
