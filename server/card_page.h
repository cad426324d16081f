// The printable emergency card as HTML: one sheet (Letter or A4), black on white, with the
// numbers to call, the nearest hospitals with an emergency department and the first steps for
// the most urgent situations. Every text from the records is HTML-escaped here.
//
//   EmergencyCard card{.place = "Duluth, MN", .lines = ..., .hospitals = ..., .steps = ...};
//   response.set_content(card_html(card), "text/html; charset=utf-8");
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calvadi::server {

// A number to call, from a hotline record.
struct CardLine {
    std::string name;
    std::string phone;
    std::string description;
};

struct CardHospital {
    std::string name;
    std::string address;  // street, town and state on one line
    std::string phone;
    double distance_km = 0;
};

// The first steps of one situation, sentences of a guide section as written.
struct CardSteps {
    std::string title;
    std::vector<std::string> sentences;
};

struct EmergencyCard {
    std::string place;           // as typed; empty when none was given
    std::vector<CardLine> call;  // emergency numbers first, then the crisis and poison lines
    std::vector<CardHospital> hospitals;  // nearest first
    std::string hospitals_note;           // why there are no hospitals, when there are none
    std::vector<CardSteps> steps;
    std::string printed_on;  // YYYY-MM-DD
    std::vector<std::string> sources;
};

// Text with &, <, >, " and ' replaced by their character references.
std::string escape_html(std::string_view text);

std::string card_html(const EmergencyCard& card);

// A short page that explains why no card could be made.
std::string card_problem_html(std::string_view message);

}  // namespace calvadi::server
