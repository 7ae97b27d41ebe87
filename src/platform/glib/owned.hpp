#pragma once
// Owning handles for what GLib hands over: each releases its value with the
// call that GLib names for that kind, once, when the handle goes. A handle
// takes over a reference the caller already holds (a "transfer full" value);
// it never adds one.

#include <glib-object.h>

#include <memory>
#include <string>

namespace ombrix::glib {

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using SourcePtr = std::unique_ptr<GSource, SourceUnref>;
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;
// Any GObject, the widgets and web-view objects included.
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
// A string or block from g_malloc.
template <typename T = gchar>
using FreePtr = std::unique_ptr<T, Free>;

// A newly allocated string handed over by GLib, as a std::string ("" for null).
inline std::string take_text(gchar* text) {
  const FreePtr<> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// A GObject whose floating reference (a fresh widget's) becomes the handle's own.
template <typename T>
ObjectPtr<T> sink(T* object) {
  return ObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

}  // namespace ombrix::glib
