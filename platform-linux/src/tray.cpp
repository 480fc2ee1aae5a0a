// The tray's factory and its PNG pictures (gdk-pixbuf).
#include "corvane_platform_linux/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#if HAVE_AYATANA_APPINDICATOR
#include "tray_backends.h"
#endif

namespace corvane_platform_linux::tray {

TrayCapability tray_backends() {
  TrayCapability c{"tray", TRAY_BACKEND_ENV, {}};
#if HAVE_AYATANA_APPINDICATOR
  c.candidates.push_back({"ayatana", [](ItemSettings& settings) { return make_ayatana_item(settings); }});
#else
  c.candidates.push_back(backend::not_built<StatusItem, ItemSettings>("ayatana", "libayatana-appindicator3"));
#endif
  return c;
}

// settings is this function's own copy, and the chosen backend gets a reference to it; a backend
// must copy what it keeps, because the copy dies on return.
std::unique_ptr<StatusItem> make_status_item(ItemSettings settings, const backend::Environment& env) {
  return backend::make(tray_backends(), env, settings);
}

namespace {

// Frees error, and falls back on otherwise when there is none or it has no message.
std::string take_error(GError* error, std::string_view otherwise) {
  if (error == nullptr) return std::string(otherwise);
  std::string text = error->message != nullptr ? error->message : std::string(otherwise);
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<Picture, std::string> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) return std::unexpected(take_error(error, "no PNG loader"));
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
  // A loader has to be closed before it is released, even after a failed write. That write has
  // already filled error, and a GError must not be set twice, so the close then gets null.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  if (!written || !closed) {
    g_object_unref(loader);
    return std::unexpected(take_error(error, "the PNG does not decode"));
  }
  // Borrowed from the loader and gone with it, which is why the loader is released only after the
  // copy below.
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (loaded == nullptr || gdk_pixbuf_get_bits_per_sample(loaded) != 8 ||
      gdk_pixbuf_get_colorspace(loaded) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    return std::unexpected(std::string("the PNG is not an 8-bit RGB picture"));
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);  // a copy, with alpha
  g_object_unref(loader);
  if (rgba == nullptr) return std::unexpected(std::string("out of memory"));
  Picture picture;
  picture.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  picture.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  // Rows in the pixbuf may be padded to stride bytes, while picture.rgba is packed: a width of 3
  // gives rows of 3 * 4 = 12 bytes, and row y starts at y * 12.
  const std::size_t row = std::size_t{picture.width} * 4;
  picture.rgba.resize(row * picture.height);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  for (std::uint32_t y = 0; y < picture.height; ++y) std::memcpy(&picture.rgba[y * row], pixels + y * stride, row);
  g_object_unref(rgba);
  return picture;
}

std::expected<std::string, std::string> encode_png(const Picture& picture) {
  // The product is taken in size_t, so on a 64-bit system a large picture does not wrap at 32
  // bits; a 2 by 2 picture needs 16 bytes.
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t{picture.width} * picture.height * 4) {
    return std::unexpected(std::string("the picture's bytes do not match its size"));
  }
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference, so bytes can be let go
  // at once.
  GBytes* bytes = g_bytes_new(picture.rgba.data(), picture.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture.width),
                                                static_cast<int>(picture.height), static_cast<int>(picture.width * 4));
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) return std::unexpected(take_error(error, "the PNG cannot be written"));
  // Built with the size, because PNG data contains zero bytes.
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace corvane_platform_linux::tray
