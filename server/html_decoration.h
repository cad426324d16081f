// Decoration of the guidance documents for the viewer: every h2/h3 without an id gets the id
// that treatment results link to, and the page gets the interface's dark style.
//
//   auto page = decorate_document(html);   // std::nullopt when the HTML cannot be decorated
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calvadi::server {

// Style for documents written without one, so they match the interface.
inline constexpr const char* DOCUMENT_STYLE =
    "body{background:#0c1218;color:#cdd6db;font-family:sans-serif;padding:16px "
    "20px;max-width:820px;margin:0 auto;line-height:1.6}a{color:#27D3C3} "
    "h2,h3{color:#e6edf1;border-bottom:1px solid #1d2730}pre,code{background:#15222c;padding:2px "
    "6px;border-radius:3px}";

// The document parsed, decorated and serialised again as UTF-8; nothing when any step fails.
std::optional<std::string> decorate_document(std::string_view html);

}  // namespace calvadi::server
