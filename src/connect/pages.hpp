#pragma once
// The pages a phone sees: the live page that streams its camera, the manual
// page for phones that run an IP-webcam app, and the result page of a
// registration.

#include <string>
#include <string_view>

namespace ombrix::connect {

extern const std::string_view LIVE_PAGE;
extern const std::string_view MANUAL_PAGE;

// For element content: "&", "<" and ">" replaced, in that order; quotes stay.
std::string html_escape(std::string_view text);

// A fixed head, the escaped title as the heading and the escaped message as
// one paragraph, on one line.
std::string result_page(std::string_view title, std::string_view message);

}  // namespace ombrix::connect
