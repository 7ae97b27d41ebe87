// Build step: gives the page files content-derived names, writes them to
// dist/, and emits a C++ source that holds them Brotli-compressed, the hashes
// of the two scripts and the default window icon as plain RGBA pixels.
//
//   embed_page <ui dir> <32x32 icon png> <dist dir> <output .cpp>
//
// The page and its script name each other by these names, so the references
// are rewritten here; a source that lacks one of them stops the build.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ignored;
  if (fs::exists(path, ignored) && read_file(path) == text) return;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<unsigned char> sha256(const std::string& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  std::vector<unsigned char> digest(32);
  gsize length = digest.size();
  g_checksum_get_digest(sum, digest.data(), &length);
  g_checksum_free(sum);
  return digest;
}

// Eight letters and digits taken from the digest: a new file gives a new name,
// so a web view never answers an old script from its cache.
std::string suffix(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto digest = sha256(bytes);
  std::string out;
  for (int i = 0; i < 8; ++i) out += alphabet[digest[i] % 62];
  return out;
}

std::string script_hash(const std::string& bytes) {
  auto digest = sha256(bytes);
  gchar* base64 = g_base64_encode(digest.data(), digest.size());
  std::string out = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return out;
}

// Replaces every quoted occurrence of `from` (in double or single quotes).
std::string rewrite(const std::string& text, const std::string& from, const std::string& to,
                    const std::string& file) {
  std::string out = text;
  int found = 0;
  for (char quote : {'"', '\''}) {
    const std::string needle = quote + from + quote;
    const std::string with = quote + to + quote;
    for (std::size_t at = out.find(needle); at != std::string::npos;
         at = out.find(needle, at + with.size())) {
      out.replace(at, needle.size(), with);
      ++found;
    }
  }
  if (found == 0) throw std::runtime_error(file + " does not reference \"" + from + "\"");
  return out;
}

// The page's reference to a script gains the script's hash as its integrity
// metadata: the content-security policy lets a script load by its hash only.
std::string with_integrity(const std::string& page, const std::string& src,
                           const std::string& script) {
  const std::string needle = "src=\"" + src + "\"";
  const std::size_t at = page.find(needle);
  if (at == std::string::npos) throw std::runtime_error("index.html does not load " + src);
  const std::string hash = script_hash(script);
  std::string out = page;
  out.insert(at + needle.size(), " integrity=\"" + hash.substr(1, hash.size() - 2) + "\"");
  return out;
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string byte_array(const std::string& bytes) {
  std::string out;
  char cell[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%u,", static_cast<unsigned char>(bytes[i]));
    out += cell;
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::string quoted(const std::string& text) {
  return '"' + text + '"';
}

// The icon's pixels, rows top to bottom, four bytes each in the order red,
// green, blue, alpha.
std::string icon_pixels(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot decode " + png.string() + ": " + message);
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  if (width != 32 || height != 32 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(pixbuf);
    throw std::runtime_error(png.string() + " is not a 32x32 RGBA image");
  }
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::string pixels;
  for (int row = 0; row < height; ++row) {
    pixels.append(reinterpret_cast<const char*>(data + row * stride), width * 4);
  }
  g_object_unref(pixbuf);
  return pixels;
}

struct Page {
  std::string key;
  std::string plain;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_page <ui dir> <icon png> <dist dir> <output .cpp>\n";
    return 2;
  }
  try {
    const fs::path ui = argv[1];
    const fs::path dist = argv[3];

    const std::string core = read_file(ui / "core.js");
    const std::string core_name = "core-" + suffix(core) + ".js";
    const std::string script =
        rewrite(read_file(ui / "index.js"), "./core.js", "./" + core_name, "index.js");
    const std::string script_name = "index-" + suffix(script) + ".js";
    const std::string style = read_file(ui / "index.css");
    const std::string style_name = "index-" + suffix(style) + ".css";
    std::string page = read_file(ui / "index.html");
    page = rewrite(page, "/assets/index.js", "/assets/" + script_name, "index.html");
    page = with_integrity(page, "/assets/" + script_name, script);
    page = rewrite(page, "/assets/index.css", "/assets/" + style_name, "index.html");

    const std::vector<Page> pages = {{"/index.html", page},
                                     {"/assets/" + script_name, script},
                                     {"/assets/" + style_name, style},
                                     {"/assets/" + core_name, core}};
    for (const auto& [key, plain] : pages) write_if_changed(dist / key.substr(1), plain);

    std::string out =
        "// Generated by tools/embed_page.cpp from ui/ and icons/; do not edit.\n"
        "#include \"lib/embedded_data.hpp\"\n\n"
        "namespace ombrix::lib::embedded {\nnamespace {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out += "const unsigned char file" + std::to_string(i) + "[] = {\n" +
             byte_array(compress(pages[i].plain)) + "};\n";
    }
    out += "const unsigned char icon[] = {\n" + byte_array(icon_pixels(argv[2])) + "};\n";
    out += "}  // namespace\n\nconst std::array<File, 4> FILES{{\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out += "    {" + quoted(pages[i].key) + ", {file" + std::to_string(i) + ", sizeof file" +
             std::to_string(i) + "}, " + std::to_string(pages[i].plain.size()) + "},\n";
    }
    out += "}};\n\nconst std::array<std::string_view, 2> SCRIPT_HASHES{{\n    " +
           quoted(script_hash(script)) + ",\n    " + quoted(script_hash(core)) + ",\n}};\n\n";
    out += "const std::span<const unsigned char, 4096> ICON_RGBA{icon};\n\n";
    out += "}  // namespace ombrix::lib::embedded\n";
    write_if_changed(argv[4], out);
  } catch (const std::exception& error) {
    std::cerr << "embed_page: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
