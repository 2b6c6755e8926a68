#pragma once
// The registry's own stand-in for a payment provider: a page that shows what
// a checkout buys and a button that completes it.
#include <string>

#include "refservice/http_server.h"
#include "refservice/store.h"

namespace quorlen::refsvc {

// GET (confirm = false) shows the payment; POST completes it once.
HttpResponse paymentPage(Store& store, const std::string& id, bool confirm);

// Text made safe for HTML element content and attribute values.
std::string htmlEscape(std::string_view s);

}  // namespace quorlen::refsvc
