// The application's own scheme: every request is answered from the page files.
#include "platform/glib/owned.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/pages.hpp"

namespace ombrix::shell {
namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* impl = static_cast<const App::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page =
      impl->context.assets ? find_page(*impl->context.assets, path ? path : "") : std::nullopt;
  if (!page) {
    const glib::ErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                           "%s is not a page of Ombrix", path ? path : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto size = static_cast<gssize>(page->bytes.size());
  const glib::BytesPtr bytes(g_bytes_new(page->bytes.data(), page->bytes.size()));
  const glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const glib::ObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
  // Only the page's own scripts run, and no inline handler: whatever markup
  // reaches the page (a picture, a reply of whoever holds the control API's
  // port) can run nothing with the commands.
  const std::string policy = content_policy(impl->context.assets->script_hashes(page->key));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_scheme(App::Impl& impl) {
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &impl, nullptr);
  // A secure, CORS-enabled scheme gives its pages the origin "ombrix://localhost"
  // instead of an opaque one, which the control API can then admit.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace ombrix::shell
