// The check digits and number ranges that tell a real identifier from a chance run of digits.
// Each takes the identifier as written; spaces and hyphens are ignored.
#pragma once

#include <string_view>

namespace calvadi::research {

bool luhn_valid(std::string_view number);         // payment cards
bool iban_valid(std::string_view iban);           // ISO 13616 mod 97
bool dea_valid(std::string_view dea);             // two letters, seven digits, check digit
bool ssn_in_issued_ranges(std::string_view ssn);  // nine digits outside the never-issued ranges

}  // namespace calvadi::research
