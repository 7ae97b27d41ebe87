// The HTTP/1.1 client for network cameras: one GET, no header parsing, the
// first complete JPEG after the headers. Kept this small on purpose: phone
// webcam apps answer a snapshot URL with one JPEG and a stream URL with an
// endless multipart body, and both are served by cutting the first JPEG.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net_cam/net_cam.hpp"
#include "platform/descriptor.hpp"
#include "platform/process/process.hpp"
#include "platform/text.hpp"

namespace ombrix::net_cam {
namespace {

// The headers' first read is small, so that little of the body lands beside
// them; a body of unannounced length starts at 64 KiB and doubles.
constexpr std::size_t HEAD_PIECE = 2'048;
constexpr std::size_t BODY_START = 65'536;
constexpr std::size_t SIZE_LIMIT = 26'214'400;  // 25 MiB
constexpr int SOCKET_SECONDS = 8;
constexpr std::array<std::uint8_t, 4> HEADERS_END{'\r', '\n', '\r', '\n'};

struct Target {
  std::string authority;  // host and port as written
  std::string host;       // for the Host header
  std::string path;
};

// GCC 12 at -O3 warns that assigning a one-character literal to a
// std::string may overlap itself, which it cannot (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
Target split_url(std::string_view url) {
  std::string_view rest = url.substr(std::string_view("http://").size());
  Target target;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    target.authority = rest;
    target.path = "/";
  } else {
    target.authority = rest.substr(0, slash);
    target.path = rest.substr(slash);
  }
  // A bracketed IPv6 address holds colons of its own: the host is the whole
  // bracketed address, so that the header names the host as the URL does.
  const auto close = target.authority.find(']');
  if (target.authority.starts_with('[') && close != std::string::npos) {
    target.host = target.authority.substr(0, close + 1);
  } else {
    target.host = target.authority.substr(0, target.authority.find(':'));
  }
  return target;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Decimal digits alone, any number of leading zeros among them, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  auto value = text::parse_decimal(digits, 65535, text::Plus::refused);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "1.2.3.4:80" or "[::1]:80"; anything else is for the resolver.
std::optional<Address> numeric_address(const std::string& authority) {
  Address address;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find("]:");
    if (close == std::string::npos) return std::nullopt;
    auto port = parse_port(std::string_view(authority).substr(close + 2));
    if (!port) return std::nullopt;
    std::string host = authority.substr(1, close - 1);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    auto percent = host.find('%');
    if (percent != std::string::npos) {
      v6->sin6_scope_id = ::if_nametoindex(host.c_str() + percent + 1);
      if (v6->sin6_scope_id == 0) return std::nullopt;
      host.resize(percent);
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    address.length = sizeof(sockaddr_in6);
    address.family = AF_INET6;
    return address;
  }
  auto colon = authority.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_port(std::string_view(authority).substr(colon + 1));
  if (!port) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &v4->sin_addr) != 1)
    return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  address.length = sizeof(sockaddr_in);
  address.family = AF_INET;
  return address;
}

Result<std::vector<Address>> resolve(const std::string& authority) {
  if (auto numeric = numeric_address(authority)) return std::vector<Address>{*numeric};
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address");
  auto port = parse_port(std::string_view(authority).substr(colon + 1));
  if (!port) return fail("invalid port value");

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host = authority.substr(0, colon);
  int rc = ::getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? text::os_error_text(errno) : ::gai_strerror(rc);
    return fail("failed to lookup address information: " + why);
  }
  std::vector<Address> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    address.family = entry->ai_family;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// A connect cut short by a signal goes on in the background: wait for it to
// finish and take its outcome, instead of calling connect again.
Status<> connect_to(int fd, const Address& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
    return Done{};
  if (errno != EINTR) return fail(text::os_error_text(errno));
  for (;;) {
    pollfd watch{fd, POLLOUT, 0};
    int rc = ::poll(&watch, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(text::os_error_text(errno));
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return fail(text::os_error_text(errno));
    if (error != 0) return fail(text::os_error_text(error));
    return Done{};
  }
}

Result<Descriptor> connect_authority(const std::string& authority) {
  auto addresses = resolve(authority);
  if (!addresses) return fail(std::move(addresses.error()));
  std::string last_error = "could not resolve to any addresses";
  for (const auto& address : *addresses) {
    Descriptor socket(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
      last_error = text::os_error_text(errno);
      continue;
    }
    auto connected = connect_to(socket.get(), address);
    if (connected) return socket;
    last_error = std::move(connected.error());
  }
  return fail(std::move(last_error));
}

void set_time_limits(int fd) {
  timeval limit{SOCKET_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Status<> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return fail(text::os_error_text(errno));
    if (sent == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Done{};
}

// Status lines are tested as text, like the rest of what the camera says.
std::optional<std::string> refused_status(ByteView buffer) {
  std::string_view raw(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  std::string line = text::utf8_lossy(raw.substr(0, raw.find("\r\n")));
  if (line.find(" 200") != std::string::npos) return std::nullopt;
  return "the camera answered '" + std::string(text::trim_white_space(line)) + "', not 200 OK";
}

// The body's length as the camera announced it, only to size the buffer the
// picture is received into: what arrives still decides where the JPEG ends.
std::size_t announced_length(std::string_view head) {
  constexpr std::string_view NAME = "content-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (line.size() < NAME.size()) continue;
    bool named = std::equal(NAME.begin(), NAME.end(), line.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
    if (!named) continue;
    auto value = text::parse_decimal(text::trim_white_space(line.substr(NAME.size())), SIZE_LIMIT,
                                     text::Plus::refused);
    return value ? static_cast<std::size_t>(*value) : 0;
  }
  return 0;
}

// Receives into the free end of `into`, which grows (up to `limit` bytes)
// when it is full; fills `got` with the count, 0 at the end of the stream.
Status<> receive(int fd, RawBuffer& into, std::size_t& filled, std::size_t limit,
                 std::size_t& got) {
  if (filled == into.room()) into.grow(std::min(limit, std::max(into.room() * 2, BODY_START)));
  for (;;) {
    ssize_t n = ::recv(fd, into.data() + filled, into.room() - filled, 0);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      filled += got;
      return Done{};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return fail("the camera did not send a frame in time (8s)");
    return fail("read from camera: " + text::os_error_text(errno));
  }
}

// The headers are received into a small buffer of their own, so that the body
// lands in the buffer that becomes the picture and leaves it without another
// copy; the buffer is sized once by the announced length, and nothing of it
// is written but what arrives.
Result<JpegFrame> read_frame(int fd) {
  RawBuffer head(HEAD_PIECE);
  std::size_t head_filled = 0, searched = 0, body_start = 0;
  for (;;) {
    std::size_t got = 0;
    if (auto ok = receive(fd, head, head_filled, SIZE_LIMIT + 1, got); !ok) return fail(ok.error());
    if (got == 0) return fail("the camera sent no HTTP response");
    ByteView all(head.data(), head_filled);
    if (auto end = find_bytes(all.subspan(searched), HEADERS_END)) {
      if (auto refusal = refused_status(all)) return fail(std::move(*refusal));
      body_start = searched + *end + HEADERS_END.size();
      break;
    }
    searched = head_filled < 3 ? 0 : head_filled - 3;
    if (head_filled > SIZE_LIMIT)
      return fail("read 25 MB without a complete JPEG frame — is this an MJPEG camera URL?");
  }

  std::string_view head_text(reinterpret_cast<const char*>(head.data()), body_start);
  std::size_t early = head_filled - body_start;  // body bytes that came with the headers
  std::size_t limit = SIZE_LIMIT + 1 - body_start;
  RawBuffer body(std::min(limit, std::max({announced_length(head_text), early, BODY_START})));
  if (early > 0) std::memcpy(body.data(), head.data() + body_start, early);
  std::size_t filled = early;
  FirstJpeg first;
  for (;;) {
    if (auto jpeg = first.scan(ByteView(body.data(), filled)))
      return jpeg_size(SharedBytes::adopt(std::move(body), jpeg->begin, jpeg->end - jpeg->begin));
    if (filled == limit)
      return fail("read 25 MB without a complete JPEG frame — is this an MJPEG camera URL?");
    std::size_t got = 0;
    if (auto ok = receive(fd, body, filled, limit, got); !ok) return fail(ok.error());
    if (got == 0) return fail("the camera closed the connection before sending a full JPEG");
  }
}

}  // namespace

Result<JpegFrame> fetch_http(std::string_view url) {
  // What is written below must stay one request line and one Host header.
  if (text::has_space_or_control(url))
    return fail("the camera URL holds a space or a control character");
  Target target = split_url(url);
  auto connected = connect_authority(target.authority);
  if (!connected)
    return fail("cannot reach the camera at " + target.authority + ": " + connected.error());
  Descriptor socket = std::move(*connected);
  set_time_limits(socket.get());

  std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host +
                        "\r\nUser-Agent: ombrix\r\nAccept: image/jpeg\r\nConnection: close\r\n\r\n";
  if (auto sent = send_all(socket.get(), request); !sent)
    return fail("write request: " + sent.error());
  return read_frame(socket.get());
}

}  // namespace ombrix::net_cam
