#include "server/card_page.h"

#include <cmath>
#include <cstdio>

namespace calvadi::server {
namespace {

constexpr double KM_PER_MILE = 1.609344;

std::string distance_text(double km) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f km (%.1f mi)", km, km / KM_PER_MILE);
    return text;
}

void append_element(std::string& out, const char* tag, std::string_view text,
                    const char* css_class = nullptr) {
    out += '<';
    out += tag;
    if (css_class != nullptr) {
        out += " class=\"";
        out += css_class;
        out += '"';
    }
    out += '>';
    out += escape_html(text);
    out += "</";
    out += tag;
    out += '>';
}

std::string page(std::string_view title, const std::string& body) {
    std::string out =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<link rel=\"stylesheet\" href=\"/static/app/card.css\"><title>";
    out += escape_html(title);
    out += "</title></head><body>";
    out += body;
    out += "</body></html>";
    return out;
}

void append_call(std::string& out, const std::vector<CardLine>& call) {
    out += "<section class=\"call\" aria-label=\"Numbers to call\"><ul>";
    for (const CardLine& line : call) {
        out += "<li>";
        append_element(out, "strong", line.phone, "phone");
        append_element(out, "span", line.name, "name");
        append_element(out, "span", line.description, "what");
        out += "</li>";
    }
    out += "</ul></section>";
}

void append_hospitals(std::string& out, const EmergencyCard& card) {
    out += "<section class=\"hospitals\"><h2>";
    out += card.place.empty()
               ? std::string("Nearest hospitals with an emergency department")
               : "Nearest hospitals with an emergency department to " + escape_html(card.place);
    out += "</h2>";
    if (card.hospitals.empty()) {
        append_element(out, "p", card.hospitals_note, "note");
        out += "</section>";
        return;
    }
    out += "<ol>";
    for (const CardHospital& hospital : card.hospitals) {
        out += "<li>";
        append_element(out, "strong", hospital.name, "name");
        append_element(out, "span", hospital.phone.empty() ? "no phone listed" : hospital.phone,
                       "phone");
        append_element(out, "span", hospital.address, "address");
        append_element(out, "span", distance_text(hospital.distance_km), "distance");
        out += "</li>";
    }
    out += "</ol></section>";
}

void append_steps(std::string& out, const std::vector<CardSteps>& steps) {
    out += "<section class=\"steps\"><h2>First steps</h2><div class=\"step-columns\">";
    for (const CardSteps& situation : steps) {
        out += "<div class=\"situation\">";
        append_element(out, "h3", situation.title);
        out += "<p>";
        for (std::size_t i = 0; i < situation.sentences.size(); ++i) {
            if (i > 0) out += ' ';
            out += escape_html(situation.sentences[i]);
        }
        out += "</p></div>";
    }
    out += "</div></section>";
}

}  // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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

std::string card_html(const EmergencyCard& card) {
    std::string body = "<header><h1>Emergency card</h1>";
    append_element(body, "p", "Printed " + card.printed_on, "printed");
    body += "</header>";
    append_call(body, card.call);
    append_hospitals(body, card);
    append_steps(body, card.steps);
    body += "<footer>";
    for (const std::string& source : card.sources) append_element(body, "p", source);
    body += "</footer>";
    return page(card.place.empty() ? "Emergency card" : "Emergency card: " + card.place, body);
}

std::string card_problem_html(std::string_view message) {
    std::string body = "<header><h1>Emergency card</h1></header>";
    append_element(body, "p", message, "problem");
    return page("Emergency card", body);
}

}  // namespace calvadi::server
