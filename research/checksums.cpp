/*
 * Each check first drops spaces, hyphens and dots with `compact`, then tests length and character
 * classes before any arithmetic, so malformed input gives false rather than an exception or an
 * out-of-range read.
 */
#include "research/checksums.h"

#include <cctype>
#include <string>

namespace calvadi::research {
namespace {

std::string compact(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '-' && c != '.') out += c;
    }
    return out;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    // An empty run does not count as digits, so an empty field fails every check.
    return !s.empty();
}

}  // namespace

bool luhn_valid(std::string_view number) {
    const std::string digits = compact(number);
    if (digits.size() < 13 || digits.size() > 19 || !all_digits(digits)) return false;
    int sum = 0;
    bool twice = false;
    // From the last digit, every second digit is doubled, less 9 past 9: "4111111111111111" gives
    // eight 1s, seven doubled 1s and a doubled 4, 8 + 14 + 8 = 30, so it passes.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        int d = *it - '0';
        if (twice && (d *= 2) > 9) d -= 9;
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

bool iban_valid(std::string_view iban) {
    std::string s = compact(iban);
    if (s.size() < 15 || s.size() > 34) return false;
    // Upper-casing lets a lower-case country code or letters in the account part pass.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!std::isalpha(static_cast<unsigned char>(s[0])) ||
        !std::isalpha(static_cast<unsigned char>(s[1])) || !all_digits(s.substr(2, 2))) {
        return false;
    }
    // Move the country and check digits to the end, read letters as 10..35, reduce mod 97.
    const std::string rotated = s.substr(4) + s.substr(0, 4);
    int remainder = 0;
    for (char c : rotated) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // Digits shift the remainder one decimal place, letters two, as each letter becomes a
            // two-digit number; reducing at every step keeps the value below 9700, far inside an
            // int.
            remainder = (remainder * 10 + (c - '0')) % 97;
        } else if (c >= 'A' && c <= 'Z') {
            remainder = (remainder * 100 + (c - 'A' + 10)) % 97;
        } else {
            return false;
        }
    }
    return remainder == 1;
}

// Example: "AB1234563" gives 1 + 3 + 5 = 9 plus 2 × (2 + 4 + 6) = 24, total 33, whose last digit 3
// matches the seventh digit.
bool dea_valid(std::string_view dea) {
    const std::string s = compact(dea);
    if (s.size() != 9 || !std::isalpha(static_cast<unsigned char>(s[0])) ||
        !std::isalpha(static_cast<unsigned char>(s[1])) || !all_digits(s.substr(2))) {
        return false;
    }
    const auto d = [&](int i) { return s[2 + i] - '0'; };
    const int check = (d(0) + d(2) + d(4) + 2 * (d(1) + d(3) + d(5))) % 10;
    return check == d(6);
}

bool ssn_in_issued_ranges(std::string_view ssn) {
    const std::string s = compact(ssn);
    if (s.size() != 9 || !all_digits(s)) return false;
    // std::stoi cannot throw here: the nine characters were checked to be digits.
    const int area = std::stoi(s.substr(0, 3));
    const int group = std::stoi(s.substr(3, 2));
    const int serial = std::stoi(s.substr(5, 4));
    // "123-45-6789" passes; area 000, 666 or 900 and above, group 00 or serial 0000 fail.
    return area != 0 && area != 666 && area < 900 && group != 0 && serial != 0;
}

}  // namespace calvadi::research
