#include "app_context.h"

#include <algorithm>

#include "bridge.h"

namespace tavo {
namespace {

PixbufPtr decodePng(const std::string& bytes, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* failure = nullptr;
  PixbufPtr pixbuf;
  if (loader &&
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              &failure) &&
      gdk_pixbuf_loader_close(loader, &failure)) {
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the image it returns, so a reference is taken here; without it the unref of
    // the loader below would leave pixbuf dangling.
    if (image) pixbuf.reset(GDK_PIXBUF(g_object_ref(image)));
  } else {
    error = failure ? failure->message : "no PNG loader";
    if (loader) gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_clear_error(&failure);
  if (loader) g_object_unref(loader);
  return pixbuf;
}

}  // namespace

const char* appVersion() { return TAVO_VERSION; }

std::optional<AppContext> buildAppContext(std::string& error) {
  AppContext context{
      .productName = "Tavo",
      .version = TAVO_VERSION,
      .identifier = "com.tavo.app",
      .description = "Tavo - Go slow. Go light.",
      .windows = {MainWindowConfig{}},
      .pageAssets = EmbeddedAssets::page(),
      .permissions = hostCommandGrant(hostCommands(), "main", "tavo://localhost"),
      .icons = {},
      .pageOrigin = "tavo://localhost",
  };
  if (!context.pageAssets.has("index.html")) {
    error = "the embedded page has no index.html";
    return std::nullopt;
  }
  EmbeddedAssets icons = EmbeddedAssets::icons();
  for (std::size_t i = 0; i < icons.size(); ++i) {
    auto bytes = icons.read(icons.at(i).key);
    if (!bytes) continue;
    std::string why;
    if (auto pixbuf = decodePng(*bytes, why)) {
      context.icons.push_back(std::move(pixbuf));
    } else {
      error = std::string("cannot decode the application icon ") + icons.at(i).key + ": " + why;
      return std::nullopt;
    }
  }
  std::sort(context.icons.begin(), context.icons.end(), [](const auto& a, const auto& b) {
    return gdk_pixbuf_get_width(a.get()) < gdk_pixbuf_get_width(b.get());
  });
  return context;
}

}  // namespace tavo
