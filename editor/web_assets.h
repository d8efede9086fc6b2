// The page's three files, embedded into the program when it is built (from editor/web/), so the
// editor is one file to ship. The table is generated at build time and read-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace editor {

struct WebAsset {
  std::string_view name;          // "index.html", "app.js" or "style.css"
  std::string_view content_type;
  std::string_view bytes;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

// nullptr when there is no such file.
const WebAsset* FindWebAsset(std::string_view name);

}  // namespace editor
