/*
 * Renders the payment page for one stored payment: a GET shows the account, quorl-days and rial
 * total with a Pay button, and a POST asks the store to complete the payment and shows the
 * outcome. Every reply goes through page(), which wraps the body in one fixed HTML document, and
 * every value from the store passes through htmlEscape first.
 */
#include "refservice/pay_page.h"

#include "refservice/reply.h"

namespace quorlen::refsvc {

// Each of the five characters becomes an entity, so the result can go inside an element and also
// inside a quoted attribute, as in the form's action.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

HttpResponse page(int status, const std::string& title, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  // Allows only inline style and form posts back to this origin; everything else, scripts
  // included, is refused.
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  r.body = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title><style>body{font-family:sans-serif;max-width:30em;margin:3em auto}"
           "button{font-size:1.2em;padding:.4em 1.2em}</style></head><body><h1>" +
           htmlEscape(title) + "</h1>" + body + "</body></html>";
  return r;
}

std::string summary(const Payment& p) {
  return "<p>Account: <b id=\"user\">" + htmlEscape(p.username) + "</b></p><p>Quorl-days: <b id=\"days\">" +
         std::to_string(p.quorlDays) + "</b></p><p>Total: <b id=\"total\">" + std::to_string(p.totalIrr) +
         "</b> rials</p>";
}

}  // namespace

HttpResponse paymentPage(Store& store, const std::string& id, bool confirm) {
  if (!confirm) {
    auto p = store.payment(id);
    if (!p) return page(404, "Payment not found", "<p>This payment link is not known.</p>");
    // A paid payment shows its summary without a form, so the Pay button is not offered a second
    // time.
    if (p->paid) return page(200, "Payment complete", summary(*p) + "<p id=\"state\">Already paid.</p>");
    return page(200, "Confirm payment",
                summary(*p) + "<form method=\"post\" action=\"/pay/" + htmlEscape(p->id) +
                    "\"><button id=\"pay\" type=\"submit\">Pay</button></form>");
  }
  auto p = store.pay(id);
  if (!p) {
    // The status comes from the ApiStatus on the error; an error without one answers 500.
    const ApiStatus* st = as<ApiStatus>(p.error());
    const int code = st ? st->code : 500;
    return page(code, code == 404 ? "Payment not found" : "Payment not possible",
                "<p id=\"state\">" + htmlEscape(p.error().text()) + "</p>");
  }
  return page(200, "Payment complete", summary(*p) + "<p id=\"state\">Paid. You can close this page.</p>");
}

}  // namespace quorlen::refsvc
