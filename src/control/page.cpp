#include "control/page.h"

#include <cstddef>

namespace quorlen::embedded {
// Generated at build time from web/index.html.
extern const unsigned char index_html[];
extern const std::size_t index_html_size;
}  // namespace quorlen::embedded

namespace quorlen {

void servePage(const ControlRequest&, ControlResponse& resp) {
  resp.status = 200;
  resp.setHeader("Content-Type", "text/html; charset=utf-8");
  resp.body.assign(reinterpret_cast<const char*>(embedded::index_html), embedded::index_html_size);
}

}  // namespace quorlen
