/*
 * Makes and checks pairing tokens. new_token reads 16 random bytes and spells each as two
 * lowercase hex digits, and same_token compares an offered token with the server's.
 */
#include "connect/token.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "platform/text.hpp"

namespace ombrix::connect {

Result<std::string> new_token() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(text::os_error_text(errno));
  unsigned char bytes[16];
  std::size_t got = 0;
  int error = 0;
  // Loops until all 16 bytes are in: a read interrupted by a signal is retried, and a short read
  // continues where it stopped.
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    // End of file before 16 bytes fails below with its own message.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != 0) return fail(text::os_error_text(error));
  if (got < sizeof bytes) return fail(std::string("/dev/urandom ended before 16 bytes were read"));
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char byte : bytes) {
    // High nibble first: the byte 0xa7 becomes "a7".
    token += DIGITS[byte >> 4];
    token += DIGITS[byte & 0x0f];
  }
  return token;
}

bool same_token(std::string_view offered, std::string_view token) {
  // Every byte of the longer text is visited; the difference is gathered, not acted on.
  std::size_t length = offered.size() > token.size() ? offered.size() : token.size();
  // A length mismatch is counted as a difference from the start, and the shorter text is read as
  // zeros past its end.
  unsigned difference = offered.size() == token.size() ? 0U : 1U;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char a = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0;
    unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

}  // namespace ombrix::connect
