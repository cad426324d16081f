#include "updates/version_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace calvadi::updates {
namespace {

// A piece's value as digits without leading zeros ("" for 0), so that pieces of any length
// compare without overflow: a longer digit string is the larger number, and equal lengths
// compare digit by digit.
std::string piece_value(std::string_view piece) {
    if (piece.empty()) return {};
    const bool all_digits =
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) return {};
    const auto first = piece.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(piece.substr(first));
}

// An empty version is one empty piece, which counts as 0.
std::vector<std::string> pieces(std::string_view version) {
    std::vector<std::string> values;
    for (const std::string_view piece : split(trim(version), ".")) {
        values.push_back(piece_value(piece));
    }
    return values;
}

int compare_pieces(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
    const std::vector<std::string> left = pieces(a);
    const std::vector<std::string> right = pieces(b);
    const std::size_t length = std::max(left.size(), right.size());
    static const std::string ZERO;
    for (std::size_t i = 0; i < length; ++i) {
        const std::string& x = i < left.size() ? left[i] : ZERO;
        const std::string& y = i < right.size() ? right[i] : ZERO;
        if (const int order = compare_pieces(x, y); order != 0) return order;
    }
    return 0;
}

}  // namespace calvadi::updates
