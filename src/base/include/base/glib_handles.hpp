#pragma once
// Owners for GLib handles: unique_ptr deleters for a GObject reference, a
// GError, a g_malloc'd text, a GUri and a GKeyFile, shared by the areas
// that link GLib (the Secret Service store, the window). Header-only, so
// base itself links no GLib. Values, used by one thread at a time.

#include <glib-object.h>

#include <memory>

namespace quillmere::base {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GKeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GText = std::unique_ptr<char, GFree>;
using GUriRef = std::unique_ptr<GUri, GUriUnref>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;

}  // namespace quillmere::base
